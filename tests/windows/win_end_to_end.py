#!/usr/bin/python3
"""Pelcor.DLL under Wine against the simulated device, end to end.

The device runs on a Linux pseudo-terminal (win_e2e_device); the Wine
prefix's COM2 is linked to it; the Windows host (win_e2e_host.exe, linked by
the MinGW import library) and then the MSVC-style host (win_msvc_host.exe,
linked by Pelcor.lib) drive it through the DLL. Every call's result and every
frame that reached the device, with its reply and the speed of the reply,
must be as the protocol says.

Usage: win_end_to_end.py --runner windows-run.sh --prefix PREFIX
                         --arch x86|x64 --device DEVICE HOST MSVC_HOST
"""
import os
import subprocess
import sys
import time

from wine_harness import (HOST_TIMEOUT_S, Device, calls_printed,
                          wine_setup)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from harness import finish  # noqa: E402
from line_oracle import OPENING_SPEED, code_of  # noqa: E402
from stall_watch import StallWatch  # noqa: E402

# Results that rest on the device answering within the library's timeouts.
REPLY_JUDGED = ("Ping(", "EnableIndex(", "DisableIndex(", "ReadPosition(")


def le32(hex_bytes):
    value = int.from_bytes(bytes.fromhex(hex_bytes), "little")
    return value - (1 << 32) if value >= 1 << 31 else value


def frame(sent, reply_len=0, baud=None):
    return (sent, reply_len, baud)


def speed_command(speed):
    """The frame that sets the device's speed: 77, then the speed's code."""
    return f"77 {code_of(speed):02X}"


# The frames each call puts on the line: bytes sent, reply length, speed of
# the reply. Sequences of several frames (preset, compare) arrive as frames.
PRESET_12345678 = [frame("66 04"), frame("66 01"), frame("44 78"),
                   frame("44 56"), frame("44 34"), frame("66 08")]
COMPARE_MINUS_1 = [frame("66 01"), frame("44 FF"), frame("44 FF"),
                   frame("44 FF")]
PRESET_MINUS_2 = [frame("66 04"), frame("66 01"), frame("44 FE"),
                  frame("44 FF"), frame("44 FF"), frame("66 08")]

# (call as the host prints it, expected result, frames on the line).
# Results: an integer, "count" (the reply bytes put together, least
# significant first).
HOST_SCRIPT = [
    ("InitComm(2)", 0, []),
    ("InitComm(2)", 1, []),  # already open: exclusive
    ("Ping(2)", 1, [frame("41", 1, OPENING_SPEED)]),
    ("SetPosition(2, 0x12345678)", 0, PRESET_12345678),
    ("SetCompare(2, -1)", 0, COMPARE_MINUS_1),
    ("ReadPosition(2)", "count", [frame("01", 4, OPENING_SPEED)]),
    ("SetMultiplier(2, 4)", 0, [frame("66 C3", 1, OPENING_SPEED)]),
    ("SetMultiplier(2, 3)", 1, []),
    ("EnableIndex(2)", 0, [frame("88", 1, OPENING_SPEED)]),
    ("DisableIndex(2)", 0, [frame("99", 1, OPENING_SPEED)]),
    ("ChangeBaud(2, 19200)", 0,
     [frame(speed_command(19200), 1, OPENING_SPEED)]),
    ("Ping(2)", 1, [frame("41", 1, 19200)]),
    ("Initialize(2, 0x105, 0x0A0B0C0D)", 0,
     [frame("22 05 0D 0C 0B 0A", 1, 19200)]),
    # The simulated line's CTS is the compare output: on, since the count
    # (0x345678) is at or above the compare value (-1, all 24 bits set). The
    # first call after load compares with "off".
    ("PassedCompare(2)", 1, []),
    ("PassedCompare(2)", 0, []),
    ("CloseComm(2)", 0, []),
    ("InitComm(2)", 0, []),
    # Opened again at the opening speed, against a device at 19200: the
    # byte comes garbled, unanswered.
    ("Ping(2)", 0, [frame("41", 0, None)]),
    ("ChangeLocalBaudRate(2, 19200)", 0, []),
    ("Ping(2)", 1, [frame("41", 1, 19200)]),
    ("ChangeBaud(2, 9600)", 0,
     [frame(speed_command(OPENING_SPEED), 1, 19200)]),
    ("ReadPosition(2)", "count", [frame("01", 4, OPENING_SPEED)]),
    ("CloseComm(2)", 0, []),
]

MSVC_REFUSALS = [
    ("InitComm(0)", 1, []),
    ("InitComm(5)", 1, []),
    ("ChangeLocalBaudRate(3, 9600)", 1, []),
    ("SetMultiplier(4, 1)", 1, []),
    ("Initialize(3, 1, 2)", 1, []),
    ("PassedCompare(4)", 6, []),
    ("CloseComm(1)", 0, []),
]
MSVC_SCRIPT = MSVC_REFUSALS + [
    ("InitComm(2)", 0, []),
    ("Ping(2)", 1, [frame("41", 1, OPENING_SPEED)]),
    ("SetPosition(2, -2)", 0, PRESET_MINUS_2),
    ("ReadPosition(2)", "count", [frame("01", 4, OPENING_SPEED)]),
    ("CloseComm(2)", 0, []),
]


def run_host(runner, exe, args):
    done = subprocess.run(runner + [exe] + args, capture_output=True,
                          text=True, timeout=HOST_TIMEOUT_S)
    if done.stderr.strip():
        print(done.stderr, file=sys.stderr)
    return done.returncode, done.stdout.splitlines()


def check(name, lines, script, frames, failures, stalls):
    """Matches the host's lines and the device's frames with the script;
    gives the frames that the script did not account for. The bytes sent are
    judged strictly; a reply-judged result, and the reply and speed that the
    device gave a frame, only excused by a stall during that very call."""
    calls = calls_printed(lines)
    if [c[0] for c in calls] != [s[0] for s in script]:
        failures.append(f"{name}: calls printed {[c[0] for c in calls]}")
        return frames
    for (call, got, start, end), (_, want, want_frames) in zip(calls, script):
        taken, frames = frames[:len(want_frames)], frames[len(want_frames):]
        sent = [f[0] for f in taken]
        if sent != [w[0] for w in want_frames]:
            failures.append(f"{name}: {call}: bytes on the line {sent}, "
                            f"expected {[w[0] for w in want_frames]}")
            continue
        for (sent, reply, baud), (_, w_len, w_baud) in zip(taken, want_frames):
            right = len(reply.split()) == w_len and (not w_len
                                                     or baud == w_baud)
            if not stalls.in_time(right, start, end, f"{call}: reply"):
                failures.append(
                    f"{name}: {call}: frame {sent} reply {reply!r} at "
                    f"{baud}, expected {w_len} reply bytes at {w_baud}")
        if want == "count":
            want = le32(taken[-1][1]) if taken and taken[-1][1] else None
        right = got == want
        if call.startswith(REPLY_JUDGED):
            right = stalls.in_time(right, start, end, call)
        if not right:
            failures.append(f"{name}: {call} = {got}, expected {want}")
    return frames


def main():
    args, runner = wine_setup("hosts", 2)
    host, msvc_host = args.hosts
    device = Device(args.device)
    link = os.path.join(args.prefix, "dosdevices", "com2")
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(device.slave, link)
    # The hosts' times come from the system clock, as Wine reads it.
    stalls = StallWatch(clock=time.time)
    try:
        code, host_lines = run_host(runner, host, [])
        msvc_code, msvc_lines = run_host(runner, msvc_host, ["com2"])
    finally:
        os.unlink(link)
        frames = device.frames()

    print("host:", *host_lines, sep="\n  ")
    print("msvc host:", *msvc_lines, sep="\n  ")
    print("device:", *(f"{s} -> {r or '-'} at {b}" for s, r, b in frames),
          sep="\n  ")

    failures = []
    if code != 0 or msvc_code != 0:
        failures.append(f"hosts exited {code} and {msvc_code}")
    # Wine itself reads the line's modem status: CTS (0x10) on, since the
    # device's count 0 is at its compare value 0.
    modem = host_lines[0].split() if host_lines else []
    if modem[:3] != ["modem", "status:", "ok"] or not int(modem[3]) & 0x10:
        failures.append(f"COM2's modem status as Wine reads it: {modem}, "
                        "expected ok with CTS (0x10) on")
    rest = check("host", host_lines[1:], HOST_SCRIPT, frames, failures,
                 stalls)
    rest = check("msvc host", msvc_lines, MSVC_SCRIPT, rest, failures,
                 stalls)
    if rest:
        failures.append(f"frames nobody sent: {rest}")
    # The presets took: the count read back holds the preset's low 24 bits
    # (what the device makes of bit 23 above them is its own affair).
    counts = [le32(r) & 0xFFFFFF for s, r, _ in frames if s == "01"]
    if counts[:1] != [0x345678] or counts[-1:] != [0xFFFFFE]:
        failures.append(f"counts read {counts}, expected 0x345678 first "
                        "and 0xFFFFFE last")
    return finish(failures, stalls, "end to end under Wine",
                  verdict="end to end")


if __name__ == "__main__":
    sys.exit(main())
