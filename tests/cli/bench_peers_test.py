#!/usr/bin/python3
"""The benchmark's own lists of the exports, read from its sources, against
the tests' own list of the fourteen (tests/support/export_list.h):
  - the pyserial peer registers its cases (@case("Name")) in the order that
    it runs them, which must be the benchmark's order, the ordinal order;
  - pelcor_bench and the Windows peer run bench/cases.h's table and pick the
    call for each case by its name: each of the fourteen names must pick the
    export of that name, once (a name that picks nothing is not timed);
  - the hand-written C peer (bench/c_peer.c) runs its own table of cases,
    {"Name", name_in_c, ...}, in order: each of the fourteen, once, in the
    ordinal order, done by the function of that name. Built here with the C
    compiler and run against a pseudo-terminal whose far end this script
    holds, silent, its bytes on the line must be the protocol's frames for
    each case's arguments, listed below by hand.
The table in bench/cases.h itself is checked by the BenchCases suite. Needs
no device and runs nothing of the benchmark but the C peer.

Usage: bench_peers_test.py
"""
import collections
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(_ROOT, "tests", "support"))
import export_list  # noqa: E402
from line_oracle import (FOUR_BYTE_REPLY_MS,  # noqa: E402
                         ONE_BYTE_REPLY_MS, OPENING_SPEED, code_of)

NAMES = [name for _, name, _ in export_list.EXPORTS]

# The name a case is picked by, and the export that it then calls.
DISPATCH = {
    # } else if (name == "Ping") {\n  call = [&] { got = Ping(kPort); };
    "bench/library_driver.cpp":
        re.compile(r'name == "(\w+)"\) \{[^}]*?got = (\w+)\('),
    # if (n == "Ping") return e.Ping(p);
    "bench/wine_peer.cpp": re.compile(r'if \(n == "(\w+)"\) return e\.(\w+)\('),
}

# {"ChangeLocalBaudRate", change_local_baud_rate, 1, 0, 0},
C_PEER_CASE = re.compile(r'^\s*\{"(\w+)", (\w+), \d, \d, \d\},', re.M)

# The C peer's run here: one warm-up call and two timed ones per case, so
# arguments 0, 1 and 2.
C_PEER_CALLS = 3


def load(value):
    """StartLoad, then bits 0-7, 8-15 and 16-23 in three data frames."""
    return bytes([0x66, 0x01, 0x44, value & 0xFF, 0x44, (value >> 8) & 0xFF,
                  0x44, (value >> 16) & 0xFF])


# The bytes each case puts on the line for argument i (bench/cases.h's
# arguments: set-up byte 0x5A and value 0x10000 + i, multiplier 1, 2, 4 in
# turn, position 1000 + i, compare value 2000 + i, speed 19200 and the
# opening speed in turn), from the protocol's frames.
C_PEER_FRAMES = {
    "ReadPosition": lambda i: b"\x01",
    "ResetCounter": lambda i: b"\x66\x04",
    "Initialize": lambda i: bytes([0x22, 0x5A]) + (0x10000 + i).to_bytes(
        4, "little"),
    "SetMultiplier": lambda i: bytes([0x66, (0xC1, 0xC2, 0xC3)[i % 3]]),
    "SetPosition": lambda i: b"\x66\x04" + load(1000 + i) + b"\x66\x08",
    "Ping": lambda i: b"\x41",
    "SetCompare": lambda i: load(2000 + i),
    "PassedCompare": lambda i: b"",
    "EnableIndex": lambda i: b"\x88",
    "DisableIndex": lambda i: b"\x99",
    "InitComm": lambda i: b"",
    "CloseComm": lambda i: b"",
    "ChangeLocalBaudRate": lambda i: b"",
    "ChangeBaud": lambda i: bytes([
        0x77, code_of(19200 if i % 2 == 0 else OPENING_SPEED)]),
}
# After its calls a case leaves the device at the opening speed again.
C_PEER_AFTER = {"ChangeBaud": bytes([0x77, code_of(OPENING_SPEED)])}

# The least time a call takes on a silent device, in ms: the quiet that ends
# the drain (as long as a one-byte reply's window), then the reply's window,
# if the call waits for one. A lower bound only: it catches a window cut
# short.
DRAIN_QUIET_MS = ONE_BYTE_REPLY_MS
C_PEER_SILENT_FLOOR_MS = {
    "ReadPosition": DRAIN_QUIET_MS + FOUR_BYTE_REPLY_MS,
    "Initialize": DRAIN_QUIET_MS,
    "SetMultiplier": DRAIN_QUIET_MS,
    "Ping": DRAIN_QUIET_MS + ONE_BYTE_REPLY_MS,
    "EnableIndex": DRAIN_QUIET_MS + ONE_BYTE_REPLY_MS,
    "DisableIndex": DRAIN_QUIET_MS + ONE_BYTE_REPLY_MS,
    "ChangeBaud": DRAIN_QUIET_MS,
}


def read(path):
    with open(os.path.join(_ROOT, path), encoding="utf-8") as f:
        return f.read()


def check_pyserial_peer():
    got = re.findall(r'^\s*@case\("(\w+)"\)', read("bench/pyserial_peer.py"),
                     re.M)
    if got != NAMES:
        return [f"bench/pyserial_peer.py runs {got}, expected {NAMES}"]
    return []


def check_dispatch(path, pattern):
    pairs = pattern.findall(read(path))
    failures = [f"{path}: case {name} calls {called}"
                for name, called in pairs if name != called]
    counts = collections.Counter(name for name, _ in pairs)
    for name in NAMES:
        if counts[name] != 1:
            failures.append(f"{path}: case {name} picked {counts[name]} times")
    for name in sorted(set(counts) - set(NAMES)):
        failures.append(f"{path}: case {name} is not an export")
    return failures


def snake(name):
    """ChangeLocalBaudRate -> change_local_baud_rate."""
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


def check_c_peer_cases():
    pairs = C_PEER_CASE.findall(read("bench/c_peer.c"))
    failures = []
    if [name for name, _ in pairs] != NAMES:
        failures.append(f"bench/c_peer.c runs {[n for n, _ in pairs]}, "
                        f"expected {NAMES}")
    failures += [f"bench/c_peer.c: case {name} calls {called}"
                 for name, called in pairs if snake(name) != called]
    return failures


def expected_c_peer_line():
    """[(case, bytes)] in the order the C peer sends them."""
    out = []
    for name in NAMES:
        sent = b"".join(C_PEER_FRAMES[name](i) for i in range(C_PEER_CALLS))
        out.append((name, sent + C_PEER_AFTER.get(name, b"")))
    return out


def read_line(master, quiet_s=0.5):
    """What the far end has received, until nothing more comes for quiet_s."""
    got = b""
    while select.select([master], [], [], quiet_s)[0]:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        got += chunk
    return got


def check_c_peer_line():
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not cc:
        return ["no C compiler to build bench/c_peer.c with"]
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "c_peer")
        built = subprocess.run(
            [cc, "-std=c11", "-O2", "-Wall", "-Wextra", "-Werror", "-o", exe,
             os.path.join(_ROOT, "bench", "c_peer.c")],
            capture_output=True, text=True, check=False)
        if built.returncode != 0:
            return [f"bench/c_peer.c does not build:\n{built.stderr}"]
        # The far end keeps the slave open too, so that the peer's closes
        # and reopens never hang the line up.
        master, slave = os.openpty()
        try:
            ran = subprocess.run(
                [exe, "--path", os.ttyname(slave), "--kind", "silent",
                 "--samples", str(C_PEER_CALLS - 1), "--warmup", "1"],
                capture_output=True, text=True, timeout=120, check=False)
            line = read_line(master)
        finally:
            os.close(slave)
            os.close(master)
    failures = []
    if ran.returncode != 0:
        failures.append(f"bench/c_peer.c exited {ran.returncode}: "
                        f"{ran.stderr}")
    samples = [w[1:] for w in map(str.split, ran.stdout.splitlines())
               if w and w[0] == "sample"]
    timed = [name for name, _, _ in samples]
    for name, wall_ns, _ in samples:
        floor = C_PEER_SILENT_FLOOR_MS.get(name, 0)
        if int(wall_ns) < floor * 1_000_000:
            failures.append(f"bench/c_peer.c: {name} took {int(wall_ns)} ns "
                            f"on a silent device, less than {floor} ms")
    want_timed = [n for n in NAMES for _ in range(C_PEER_CALLS - 1)]
    if timed != want_timed:
        failures.append(f"bench/c_peer.c timed {timed}, expected {want_timed}")
    failures += [f"bench/c_peer.c on a silent device: {w}"
                 for w in ran.stdout.splitlines()
                 if w.startswith(("wrong", "skip"))]
    at = 0
    for name, want in expected_c_peer_line():
        got = line[at:at + len(want)]
        if got != want:
            failures.append(f"bench/c_peer.c: {name} sent {got.hex(' ')}, "
                            f"expected {want.hex(' ')}")
            return failures
        at += len(want)
    if line[at:]:
        failures.append(f"bench/c_peer.c sent more: {line[at:].hex(' ')}")
    return failures


def main():
    failures = check_pyserial_peer()
    for path, pattern in DISPATCH.items():
        failures += check_dispatch(path, pattern)
    failures += check_c_peer_cases()
    failures += check_c_peer_line()
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("the benchmark's peers and dispatch: the fourteen exports; "
              "the C peer's frames on the line")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
