"""The tests' own expectations of the serial line (the scripts' twin of
line_oracle.h), written out by hand from the protocol: the device's eight
speeds and the SpeedCode of each, the time a byte takes at a speed, the link
timeouts and the reply windows they make. Neither the library's facts nor
the simulator's come in here: an expectation taken from the code under test
would agree with it when it is wrong.

Run as a script with a program that prints line_oracle.h's facts as JSON
(line_oracle_json.cpp), it checks that the twins agree.
"""
import json
import subprocess
import sys

# The device's speeds in bit/s with the SpeedCode that names each, slowest
# first.
SPEEDS = (
    (1200, 0x15), (2400, 0x14), (4800, 0x13), (9600, 0x12),
    (19200, 0x11), (38400, 0x10), (57600, 0x01), (115200, 0x00),
)

# Every port opens at this speed, and the device powers on at it.
OPENING_SPEED = 9600

# A byte on the line: a start bit, eight data bits and a stop bit.
BITS_PER_BYTE = 10

# The link timeouts in ms: the interval between bytes and the constant of
# reads and writes, and what each byte adds to a read or write.
LINK_TIMEOUT_MS = 10
TIMEOUT_MS_PER_BYTE = 2
# From this speed up those timeouts hold as they are; slower ports get more.
FIXED_TIMEOUTS_FROM_SPEED = 4800

# The longest a reply of one byte and of four is waited for, from
# FIXED_TIMEOUTS_FROM_SPEED up (12 ms is also the quiet that ends a drain).
ONE_BYTE_REPLY_MS = 12
FOUR_BYTE_REPLY_MS = 18


def code_of(speed):
    """The SpeedCode of `speed`, or None when it is not one of the device's."""
    return dict(SPEEDS).get(speed)


def byte_ns(speed):
    """One byte's time at `speed` bit/s in nanoseconds, truncated, as the
    scripted line and the simulated device count it: 1 041 666 at 9600."""
    return BITS_PER_BYTE * 1_000_000_000 // speed


def byte_ms(speed):
    """The same in milliseconds, unrounded."""
    return BITS_PER_BYTE * 1000 / speed


def facts():
    """Every fact above, in the shape that line_oracle_json.cpp prints."""
    return {
        "speeds": [[speed, code] for speed, code in SPEEDS],
        "byte_ns": [byte_ns(speed) for speed, _ in SPEEDS],
        "opening_speed": OPENING_SPEED,
        "bits_per_byte": BITS_PER_BYTE,
        "link_timeout_ms": LINK_TIMEOUT_MS,
        "timeout_ms_per_byte": TIMEOUT_MS_PER_BYTE,
        "fixed_timeouts_from_speed": FIXED_TIMEOUTS_FROM_SPEED,
        "one_byte_reply_ms": ONE_BYTE_REPLY_MS,
        "four_byte_reply_ms": FOUR_BYTE_REPLY_MS,
    }


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} LINE_ORACLE_JSON_PROGRAM", file=sys.stderr)
        return 2
    theirs = json.loads(subprocess.run([argv[1]], check=True, text=True,
                                       stdout=subprocess.PIPE).stdout)
    ours = facts()
    differ = sorted(k for k in ours.keys() | theirs.keys()
                    if ours.get(k) != theirs.get(k))
    for key in differ:
        print(f"{key}: line_oracle.py {ours.get(key)!r}, "
              f"line_oracle.h {theirs.get(key)!r}")
    if differ:
        return 1
    print(f"line_oracle.h and line_oracle.py agree on {len(ours)} facts")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
