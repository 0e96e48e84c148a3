#!/usr/bin/python3
"""Pelcor.DLL under Wine, called from several Windows threads at once.

A simulated device runs on a Linux pseudo-terminal for each of COM1 to COM4
(win_e2e_device, one process each). The host (win_threads_host.exe) opens the
four ports, presets the readers' devices to their counts alone, then runs a
thread per port at once: readers call ReadPosition on their ports while
writers call SetPosition and SetCompare on theirs. Each call must keep to its
own port:
  - every read gives its own device's count (a wrong count is excused only
    when the machine stalled during that very call);
  - every device takes in whole frames of its own port's calls and nothing
    else: a reader's device its preset then read commands (01) only, a
    writer's device its own sequence over and over. Frames are never
    excused.

Usage: win_threads.py --runner windows-run.sh --prefix PREFIX
                      --arch x86|x64 --device DEVICE HOST
"""
import collections
import os
import subprocess
import sys
import threading
import time

from wine_harness import (HOST_TIMEOUT_S, Device, calls_printed,
                          frames_traced, wine_setup)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from harness import finish  # noqa: E402
from stall_watch import StallWatch  # noqa: E402

RUN_MS = 1500
# Fewer calls than this from a thread: the run did not get going.
MIN_CALLS = 5
# How long a device's line may stay quiet before its trace is taken as
# whole, once the host has ended.
QUIET_S = 3.0


def data(value):
    """The three DataFrames of a 24-bit value, least significant first."""
    return [f"44 {(value >> shift) & 0xFF:02X}" for shift in (0, 8, 16)]


def preset(value):
    return ["66 04", "66 01", *data(value), "66 08"]


def compare(value):
    return ["66 01", *data(value)]


# What each role's thread calls, as the host prints it, and the frames that
# one call puts on the line.
KINDS = {
    "read": ("ReadPosition({port})", lambda value: ["01"]),
    "preset": ("SetPosition({port}, {value:#x})", preset),
    "compare": ("SetCompare({port}, {value:#x})", compare),
}

# A thread per port: (port, role, value). A reader's device is preset to its
# value before the threads start.
ROLES = [
    (1, "read", 0x111111),
    (2, "read", 0x222222),
    (3, "preset", 0x335577),
    (4, "compare", 0x0A0B0C),
]


class TracedDevice(Device):
    """The device, its trace taken in as it comes."""

    def __init__(self, path):
        super().__init__(path)
        self.lines = []
        self.taker = threading.Thread(target=self._take, daemon=True)
        self.taker.start()

    def _take(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.taker.join(timeout=30)
        return frames_traced(self.lines)


def settled_frames(devices, wanted):
    """Waits until each device has taken in the frames wanted of it and its
    line has been quiet a moment, or until all have been quiet for QUIET_S;
    then stops them and gives their frames."""
    seen = [-1] * len(devices)
    quiet_since = time.monotonic()
    while True:
        counts = [len(d.lines) for d in devices]
        if counts != seen:
            seen, quiet_since = counts, time.monotonic()
        quiet = time.monotonic() - quiet_since
        if quiet >= QUIET_S or (quiet >= 0.3 and all(
                n >= w for n, w in zip(counts, wanted))):
            return [d.stop() for d in devices]
        time.sleep(0.05)


def judge_frames(port, role, sent, before, own, calls):
    """The frames on `port`'s line against its calls': `before`, then `own`
    `calls` times over, whole and in order. Gives what is wrong, or
    nothing."""
    want = before + own * calls
    if sent == want:
        return []
    rest = sent[len(before):] if sent[:len(before)] == before else sent
    foreign = collections.Counter(s for s in rest if s not in own)
    first = next((i for i, (s, w) in enumerate(zip(sent, want)) if s != w),
                 min(len(sent), len(want)))
    return [f"COM{port} ({role}): {len(sent)} frames, expected {len(want)}; "
            f"first difference at frame {first}: {sent[first:first + 6]}, "
            f"expected {want[first:first + 6]}; frames not of its calls: "
            f"{dict(foreign.most_common()) or 'none'}"]


def main():
    args, runner = wine_setup("host", 1)
    devices = [TracedDevice(args.device) for _ in ROLES]
    os.environ["PELCOR_SIM_LINES"] = ":".join(d.line for d in devices)
    # The host's times come from the system clock, as Wine reads it.
    stalls = StallWatch(clock=time.time)
    started = time.monotonic()
    host = subprocess.Popen(runner + [args.host[0], str(RUN_MS)] + [
        f"{role}:{port}:{value:#x}" for port, role, value in ROLES],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    links = [os.path.join(args.prefix, "dosdevices", f"com{port}")
             for port, *_ in ROLES]
    try:
        # Wine lays out its own COM ports as a session starts, relinking
        # any that it finds on this machine: the host waits for the links.
        if host.stdout.readline().strip() != "ready":
            raise SystemExit("the host did not start")
        for link, device in zip(links, devices):
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(device.slave, link)
        # A Wine server that this host started keeps its standard error
        # until it ends: the devices outlive it, so that it never sees
        # their terminals hang up.
        out, err = host.communicate("go\n", timeout=HOST_TIMEOUT_S)
    finally:
        host.kill()
        for link in links:
            if os.path.lexists(link):
                os.unlink(link)
    if err.strip():
        print(err, file=sys.stderr)
    code, lines = host.returncode, out.splitlines()
    by_call = collections.defaultdict(list)
    for call, result, start, end in calls_printed(lines):
        by_call[call].append((result, start, end))
    # Per port: its thread's call, the frames before the threads, the frames
    # of one call.
    plan = [(KINDS[role][0].format(port=port, value=value),
             preset(value) if role == "read" else [], KINDS[role][1](value))
            for port, role, value in ROLES]
    frames = settled_frames(devices, [
        len(before) + len(own) * len(by_call[call])
        for call, before, own in plan])
    took = time.monotonic() - started

    failures = []
    if code != 0:
        failures.append(f"host exited {code}: {lines[-3:]}")
    # Opening, the readers' presets and closing, from one thread: strict.
    alone = [f"InitComm({port})" for port, *_ in ROLES] + [
        f"SetPosition({port}, {value:#x})"
        for port, role, value in ROLES if role == "read"] + [
        f"CloseComm({port})" for port, *_ in ROLES]
    for call in alone:
        if [r for r, *_ in by_call[call]] != [0]:
            failures.append(f"{call}: {by_call[call]}, expected once, 0")

    for (port, role, value), (call, before, own), sent in zip(ROLES, plan,
                                                              frames):
        made = by_call[call]
        # A read gives its own device's count; the writers' results do not
        # rest on the device.
        want = value if role == "read" else 0
        wrong = collections.Counter()
        for result, start, end in made:
            right = result == want
            if role == "read":
                right = stalls.in_time(right, start, end, call)
            if not right:
                wrong[f"{result:#x}"] += 1
        print(f"COM{port} {role}: {len(made)} calls, {len(sent)} frames"
              + (f", wrong results {dict(wrong)}" if wrong else ""))
        if len(made) < MIN_CALLS:
            failures.append(f"{call}: {len(made)} calls, expected at least "
                            f"{MIN_CALLS}")
        if wrong:
            failures.append(f"{call}: {sum(wrong.values())} of {len(made)} "
                            f"wrong: {dict(wrong.most_common())}, expected "
                            f"{want:#x}")
        failures += judge_frames(port, role, [s for s, *_ in sent], before,
                                 own, len(made))
    print(f"threads under Wine: {took:.1f} s")
    return finish(failures, stalls, "threads under Wine", verdict="threads")


if __name__ == "__main__":
    sys.exit(main())
