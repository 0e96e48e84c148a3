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

from cli_test import StallWatch
from win_end_to_end import Device, wine_setup

# (arguments, exit status, what the output says); each needs the device.
CASES = [
    (["ping", "--port", "3"], 0, r"Ping\(3\) = 1: the device on COM3 answered"),
    (["preset", "0x12C", "--port", "3"], 0, r"SetPosition\(3, 300\) = 0"),
    (["read", "--port", "3"], 0, r"ReadPosition\(3\) = 300: the count on COM3"),
    (["multiplier", "3", "--port", "3"], 1,
     r"SetMultiplier\(3, 3\) = 1: multiplier 3 refused, nothing sent"),
    (["ping", "--port", "4"], 3, r"InitComm\(4\) = 1: COM4 would not open"),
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
        for argv, status, pattern in CASES:
            started = time.monotonic()
            done = subprocess.run(runner + [exe, *argv],
                                  capture_output=True, text=True, timeout=120)
            text = done.stdout + done.stderr
            print(f"$ pelcor {' '.join(argv)}  [exit {done.returncode}]\n"
                  f"  {text.strip()}")
            if done.returncode != status or not re.search(pattern, text):
                if stalls.since(started, " ".join(argv)):
                    continue
                failures.append(f"{argv}: exit {done.returncode}, expected "
                                f"{status} and /{pattern}/")
    finally:
        for name in links:
            os.unlink(os.path.join(args.prefix, "dosdevices", name))
        device.frames()

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
