#!/usr/bin/python3
"""pelcor.exe under Wine: the command, as a Windows user runs it, against the
simulated device on a Linux pseudo-terminal that the prefix maps as COM3.

Usage: win_command.py --runner windows-run.sh --prefix PREFIX
                      --arch x86|x64 --device DEVICE PELCOR_EXE
"""

import os
import re
import subprocess
import sys
import time

from wine_harness import Device, wine_setup

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from harness import finish  # noqa: E402
from stall_watch import StallWatch  # noqa: E402

# (arguments, exit status, what the output says, whether the outcome rests
# on the device answering in time: every device subcommand pings first).
CASES = [
    (["ping", "--port", "3"], 0, r"Ping\(3\) = 1: the device on COM3 answered",
     True),
    (["preset", "0x12C", "--port", "3"], 0, r"SetPosition\(3, 300\) = 0", True),
    (["read", "--port", "3"], 0, r"ReadPosition\(3\) = 300: the count on COM3",
     True),
    (["multiplier", "3", "--port", "3"], 1,
     r"SetMultiplier\(3, 3\) = 1: multiplier 3 refused, nothing sent", True),
    # CTS on the simulated line: the preset also loaded the compare value,
    # so the count (300) is at it and the compare output is on.
    (["watch-compare", "--port", "3", "--for", "0.3"], 0,
     r"PassedCompare\(3\) = 1: compare output on", True),
    (["ping", "--port", "4"], 3, r"InitComm\(4\) = 1: COM4 would not open",
     False),
]


def main():
    args, runner = wine_setup("exe", 1)
    exe = args.exe[0]

    failures = []
    done = subprocess.run(runner + [exe, "--help"], capture_output=True,
                          text=True, timeout=120)
    if done.returncode != 0 or "Usage: pelcor" not in done.stdout:
        failures.append(f"--help: exit {done.returncode}: {done.stdout}")

    device = Device(args.device)
    # COM3 is the device; COM4 leads nowhere, whatever serial ports this
    # machine has.
    links = {"com3": device.slave, "com4": "/nonexistent/tty"}
    for name, target in links.items():
        link = os.path.join(args.prefix, "dosdevices", name)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(target, link)
    stalls = StallWatch()
    try:
        for argv, status, pattern, rests_on_device in CASES:
            started = time.monotonic()
            done = subprocess.run(runner + [exe, *argv],
                                  capture_output=True, text=True, timeout=120)
            ended = time.monotonic()
            text = done.stdout + done.stderr
            print(f"$ pelcor {' '.join(argv)}  [exit {done.returncode}]\n"
                  f"  {text.strip()}")
            right = done.returncode == status and re.search(pattern, text)
            if rests_on_device:
                right = stalls.in_time(bool(right), started, ended,
                                       " ".join(argv))
            if not right:
                failures.append(f"{argv}: exit {done.returncode}, expected "
                                f"{status} and /{pattern}/")
    finally:
        for name in links:
            os.unlink(os.path.join(args.prefix, "dosdevices", name))
        device.frames()

    return finish(failures, stalls, "pelcor.exe under Wine")


if __name__ == "__main__":
    sys.exit(main())
