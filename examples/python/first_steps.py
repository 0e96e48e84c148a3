"""A first program with the Pelcor library from Python, through the `pelcor`
package: open COM1 (or the port number given), ping the device, read the
count, preset it to 1000, read it back, load a compare value of 1500, ask
whether the compare output changed, and close. Each call's result is
printed with what it means.

Run: see examples/README.md.
"""

import sys

import pelcor


def first_steps(com: pelcor.Port) -> int:
    if not com.ping():
        print("com.ping() = False: no answer; check the cable, the power, and"
              " that the device runs at 9600 bit/s")
        return 1
    print("com.ping() = True: the device answered")

    # read_position has no failure value: the count is the result.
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
              f" not be read (system error {state.error})")
    else:
        print(f"com.passed_compare() = {state}: the compare output (CTS) "
              + ("changed" if state.changed else "has not changed")
              + " since the last call (the first call compares with off)")
    return 0


def main() -> int:
    number = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    com = pelcor.Library().port(number)  # ValueError unless 1 to 4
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
