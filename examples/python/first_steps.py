"""A first program with the Pelcor library from Python, through the `pelcor`
package: open COM1 (or the port number given), ping the device, read the
count, preset it to 1000, read it back, load a compare value of 1500, ask
whether the compare output changed, and close. Each call's result is
printed with what it means.

Run: see examples/README.md. Status: 0 done, 1 the device did not answer
or the port would not open, 2 a bad port number.
"""

import errno
import os
import sys

import pelcor


def first_steps(com: pelcor.Port) -> int:
    if not com.ping():
        print("com.ping() = False: no answer; check the cable, the power, and"
              " that the device runs at 9600 bit/s")
        return 1
    print("com.ping() = True: the device answered")

    # read_position has no failure value: the count is the result. A host
    # that polls would call read_position(check=True), which pings after the
    # read and raises pelcor.DeviceNotAnswering when the device is gone.
    print(f"com.read_position() = {com.read_position()}: the count")

    # No reply is read after a preset or a compare value; a refusal (a port
    # not open) raises PelcorError.
    com.set_position(1000)
    print("com.set_position(1000): the count is preset to 1000 (and so is the"
          " compare value)")

    count = com.read_position()
    print(f"com.read_position() = {count}: " + (
        "the count, as preset" if count == 1000 else
        "the count, not the 1000 preset: the device moved or did not answer"
        " in time"))

    com.set_compare(1500)
    print("com.set_compare(1500): the compare value is 1500")

    # The first call on a port compares with off, so there a change means on.
    state = com.passed_compare()
    if state.error:
        print(f"com.passed_compare() = {state}: the port's modem lines could"
              f" not be read (system error {state.error})"
              + missing_line_hint(com, state.error))
    else:
        print(f"com.passed_compare() = {state}: the compare output (CTS) "
              + ("changed" if state.changed else "has not changed")
              + " since the last call (the first call compares with off)")
    return 0


def missing_line_hint(com: pelcor.Port, error: int) -> str:
    """What to do when the port is a pseudo-terminal (`pelcor sim`'s) but
    this program was not given the simulated line, which carries the modem
    lines: its second export line sets PELCOR_SIM_LINES and LD_PRELOAD."""
    path, _ = pelcor.port_place(com.number)
    if error != errno.ENOTTY or not path.startswith("/dev/pts/"):
        return ""
    unset = [name for name in ("PELCOR_SIM_LINES", "LD_PRELOAD")
             if not os.environ.get(name)]
    return (f"; {path} is a pseudo-terminal without the simulated line ("
            + (" and ".join(unset) + " not set" if unset else
               "PELCOR_SIM_LINES and LD_PRELOAD are not those of the "
               "simulator on " + path)
            + "): start this program with `pelcor sim -- python3"
            " first_steps.py`, or export the second line that `pelcor sim`"
            " prints")


def main() -> int:
    given = sys.argv[1] if len(sys.argv) > 1 else "1"
    if given not in ("1", "2", "3", "4"):
        print(f"first_steps.py: port {given!r}: give 1 to 4 for COM1 to COM4"
              " (default 1)", file=sys.stderr)
        return 2
    number = int(given)
    try:
        com = pelcor.Library().port(number)
    except pelcor.PelcorError as e:
        print(f"pelcor.Library() failed: {e}")
        return 1
    try:
        com.open()
    except pelcor.PelcorError as e:
        print(f"com.open() failed: {e}")
        return 1
    print(f"com.open(): COM{number} is open, at 9600 bit/s")
    try:
        return first_steps(com)
    finally:
        com.close()
        print(f"com.close(): COM{number} is closed")


if __name__ == "__main__":
    sys.exit(main())
