#!/usr/bin/python3
"""pelcor.exe doctor under Wine: its checks of a port that Windows knows, of
one that it does not, and of FTDI adapters' latency timers, from registry
keys made in the prefix as the adapter's driver makes them, and its line on
the clock tick, whose figures are worked out here from the tick it reports.
The simulated device on a Linux pseudo-terminal is COM3, as for
win_command.py.

(Wine lets a second process open a serial port that another one holds, so
the refusal that Windows gives then, access denied, is not tried here.)

Usage: win_doctor.py --runner windows-run.sh --prefix PREFIX
                     --arch x86|x64 --device DEVICE PELCOR_EXE
"""

import math
import os
import re
import subprocess
import sys
import time
from decimal import Decimal
from fractions import Fraction

from wine_harness import Device, wine_setup

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from harness import finish  # noqa: E402
from line_oracle import (BITS_PER_BYTE, ONE_BYTE_REPLY_MS,  # noqa: E402
                         OPENING_SPEED)
from stall_watch import StallWatch  # noqa: E402

FTDIBUS = r"HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS"
SERIALCOMM = r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM"
ADAPTER = r"VID_0403+PID_6001+PELCOR01A"
OTHER_ADAPTER = r"VID_0403+PID_6015+PELCOR02A"


def lines(*texts):
    return "".join(re.escape(t) + r"\n" for t in texts)


NAMES_COM3 = "ok  COM3: the library opens the port that Windows names COM3"
OPENS_COM3 = ("ok  COM3 opens for reading and writing: no other program "
              "holds it")
# A port made by a link in the prefix is not among those Windows lists.
UNLISTED_COM3 = (r"ok  COM3 exists: no device is listed for it in "
                 r"HARDWARE\DEVICEMAP\SERIALCOMM, but Windows finds the name")
LISTED_COM3 = r"ok  COM3 exists (\Device\VCP0)"
NO_FTDI = "--  no latency timer to check: no FTDI adapter (FTDIBUS) names COM3"
OPENED_COM3 = ("ok  InitComm(3) = 0: COM3 opened and set up "
               f"({OPENING_SPEED} bit/s, 8 data bits, no parity, 1 stop bit)")
ANSWERED = lines("ok  Ping(3) = 1: the device on COM3 answers at "
                 f"{OPENING_SPEED} bit/s")


# The clock tick's line, judged by tick_line_problem().
TICK = r"(?P<tick>(ok|--)  clock tick .*)\n"
TICK_SOURCES = [
    "NtQueryTimerResolution",
    "GetSystemTimeAdjustment, which may not show a finer tick that a program "
    "asked for",
]


# The quiet that ends the drain before each exchange: a one-byte reply's
# window.
DRAIN_QUIET_MS = ONE_BYTE_REPLY_MS


def line_ms(reply_bytes):
    """The time in ms, exactly, that a call's line alone takes at the
    opening speed: its drain's quiet, then its bytes."""
    return DRAIN_QUIET_MS + Fraction(reply_bytes * BITS_PER_BYTE * 1000,
                                     OPENING_SPEED)


def loop_ticks(reply_bytes, tick_ms):
    """Ticks a call takes in a loop at the opening speed: it starts a few
    byte times past a tick, its drain's quiet ends on a tick, and then its
    bytes come in."""
    return math.ceil(line_ms(reply_bytes) / tick_ms)


def tick_line_problem(line):
    """What is wrong with the clock tick's line (None: nothing), its figures
    worked out from the tick it reports."""
    m = re.match(r"ok  clock tick ([0-9.]+) ms \((.*?)\): ", line)
    if not m or m.group(2) not in TICK_SOURCES:
        return f"no tick and where it came from in /{line}/"
    tick = Decimal(m.group(1))
    if tick <= 0:
        return f"a tick of {tick} ms"

    def ms(ticks):
        return format((ticks * tick).normalize(), "f")

    read, ping = loop_ticks(5, Fraction(tick)), loop_ticks(2, Fraction(tick))
    expected = (
        f"ok  clock tick {m.group(1)} ms ({m.group(2)}): a timeout that runs "
        f"out ends on a tick, so at {OPENING_SPEED} bit/s ReadPosition in a "
        f"loop takes {read} tick{'s' if read != 1 else ''} ({ms(read)} ms) "
        f"and Ping {ping} tick{'s' if ping != 1 else ''} ({ms(ping)} ms) "
        f"where the line alone takes {float(line_ms(5)):.1f} and "
        f"{float(line_ms(2)):.1f} ms")
    if tick > 1:
        expected += ("; a program that asks Windows for a 1 ms tick "
                     "(timeBeginPeriod) makes them "
                     f"{loop_ticks(5, 1)} and {loop_ticks(2, 1)} ms")
    return None if line == expected else f"expected /{expected}/"


def latency(ms, how="",
            window=f"within the library's {ONE_BYTE_REPLY_MS} ms reply "
                   "window"):
    return (f"latency timer of COM3 (FTDI adapter FTDIBUS\\{ADAPTER}): "
            f"{ms} ms{how}, {window}")


SLOW = (f"longer than the library's {ONE_BYTE_REPLY_MS} ms reply window: the "
        "adapter holds short replies back that long. Set it to 1 in Device "
        "Manager: Ports (COM & LPT) > COM3 > Properties > Port Settings > "
        "Advanced > Latency Timer (msec)")


def adapter_values(adapter, port, ms):
    """`reg add` arguments for an FTDI adapter's Device Parameters."""
    key = f"{FTDIBUS}\\{adapter}\\0000\\Device Parameters"
    values = [["add", key, "/v", "PortName", "/t", "REG_SZ", "/d", port, "/f"]]
    if ms is not None:
        values.append(["add", key, "/v", "LatencyTimer", "/t", "REG_DWORD",
                       "/d", str(ms), "/f"])
    return values


LISTED = [["add", SERIALCOMM, "/v", r"\Device\VCP0", "/t", "REG_SZ", "/d",
           "COM3", "/f"]]

# (name, registry values made first, port, exit status, the checks' lines
# (judged strictly), the device's lines (judged as it answers in time)).
CASES = [
    ("a port that Windows knows", [], "3", 0,
     lines(NAMES_COM3, UNLISTED_COM3, OPENS_COM3, NO_FTDI) + TICK
     + lines(OPENED_COM3),
     ANSWERED),
    # Another adapter that names another port is no concern of COM3's.
    ("an FTDI adapter at 16 ms",
     LISTED + adapter_values(OTHER_ADAPTER, "COM7", 1)
     + adapter_values(ADAPTER, "COM3", 16), "3", 0,
     lines(NAMES_COM3, LISTED_COM3, OPENS_COM3,
           "!!  " + latency(16, window=SLOW)) + TICK + lines(OPENED_COM3),
     ANSWERED),
    ("an FTDI adapter at 1 ms", LISTED + adapter_values(ADAPTER, "COM3", 1),
     "3", 0,
     lines(NAMES_COM3, LISTED_COM3, OPENS_COM3, "ok  " + latency(1)) + TICK
     + lines(OPENED_COM3), ANSWERED),
    ("an FTDI adapter at the driver's default",
     LISTED + adapter_values(ADAPTER, "COM3", None), "3", 0,
     lines(NAMES_COM3, LISTED_COM3, OPENS_COM3,
           "!!  " + latency(16, " (not set: the driver's default)", SLOW))
     + TICK + lines(OPENED_COM3), ANSWERED),
    ("a port that Windows does not know", [], "4", 3,
     lines("ok  COM4: the library opens the port that Windows names COM4")
     + r"!!  Windows knows no COM4 \((the ports it lists: .*|it lists no "
       r"serial port at all)\): plug the adapter in, and see its port's name "
       r"in Device Manager under Ports \(COM & LPT\); then give --port N\n"
     + r"!!  COM4 would not open: error 2 \(.*\): there is no such port\n"
     + lines("--  no latency timer to check: no FTDI adapter (FTDIBUS) names "
             "COM4")
     + TICK + r"!!  InitComm\(4\) = 1: COM4 would not open\..*\n$", ""),
]


def main():
    args, runner = wine_setup("exe", 1)
    exe = args.exe[0]
    # The registry is the prefix's, whichever bitness runs the command.
    reg = [args.runner, "--prefix", args.prefix, "--arch", "x64", "reg"]
    dosdevices = os.path.join(args.prefix, "dosdevices")
    com4 = os.path.join(dosdevices, "com4")
    if os.path.lexists(com4):
        print(f"SKIP: {com4} leads to {os.readlink(com4)}, a port of this "
              "machine's; COM4 is not missing here")
        cases = [c for c in CASES if c[2] != "4"]
    else:
        cases = CASES
    # SERIALCOMM lives only as long as Wine's server: a command prompt that
    # waits for input keeps the server up until the end. The first program
    # of a server starts Wine's services, which keep its output open: that
    # is the prompt, or a program whose output goes nowhere either.
    keeper = subprocess.Popen(reg[:-1] + ["cmd"], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    subprocess.run(reg[:-1] + ["cmd", "/c", "exit"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True, timeout=300)

    failures = []
    device = Device(args.device)
    com3 = os.path.join(dosdevices, "com3")
    if os.path.lexists(com3):
        os.unlink(com3)
    os.symlink(device.slave, com3)
    stalls = StallWatch()
    try:
        for name, values, port, status, checks, answers in cases:
            for value in values:
                subprocess.run(reg + value, capture_output=True, check=True,
                               timeout=120)
            started = time.monotonic()
            done = subprocess.run(runner + [exe, "doctor", "--port", port],
                                  capture_output=True, text=True, timeout=300)
            ended = time.monotonic()
            if values:
                for undo in [[FTDIBUS], [SERIALCOMM, "/v", r"\Device\VCP0"]]:
                    subprocess.run(reg + ["delete", *undo, "/f"],
                                   capture_output=True, timeout=120)
            text = done.stdout + done.stderr
            print(f"$ pelcor doctor --port {port}  ({name}; exit "
                  f"{done.returncode})\n{text}")
            # The checks do not rest on the device; the ping does.
            m = re.match(checks, text)
            if not m:
                failures.append(f"{name}: expected the checks /{checks}/")
                continue
            wrong = tick_line_problem(m.group("tick"))
            if wrong:
                failures.append(f"{name}: the clock tick's line: {wrong}")
            if not answers:
                if done.returncode != status:
                    failures.append(f"{name}: exit {done.returncode}, "
                                    f"expected {status}")
                continue
            right = (done.returncode == status
                     and re.fullmatch(answers, text[m.end():]) is not None)
            if not stalls.in_time(right, started, ended, name):
                failures.append(f"{name}: exit {done.returncode}, expected "
                                f"{status} and /{answers}/ after the checks")
    finally:
        os.unlink(com3)
        device.frames()
        keeper.stdin.close()  # the prompt ends at the end of its input
        keeper.wait(timeout=120)

    return finish(failures, stalls, "pelcor.exe doctor under Wine")


if __name__ == "__main__":
    sys.exit(main())
