#!/usr/bin/python3
"""The benchmark's own lists of the exports, read from its sources, against
the tests' own list of the fourteen (tests/support/export_list.h):
  - the pyserial peer registers its cases (@case("Name")) in the order that
    it runs them, which must be the benchmark's order, the ordinal order;
  - pelcor_bench and the Windows peer run bench/cases.h's table and pick the
    call for each case by its name: each of the fourteen names must pick the
    export of that name, once (a name that picks nothing is not timed).
The table in bench/cases.h itself is checked by the BenchCases suite. Needs
no device and runs nothing of the benchmark.

Usage: bench_peers_test.py
"""
import collections
import os
import re
import sys

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(_ROOT, "tests", "support"))
import export_list  # noqa: E402

NAMES = [name for _, name, _ in export_list.EXPORTS]

# The name a case is picked by, and the export that it then calls.
DISPATCH = {
    # } else if (name == "Ping") {\n  call = [&] { got = Ping(kPort); };
    "bench/pelcor_bench.cpp":
        re.compile(r'name == "(\w+)"\) \{[^}]*?got = (\w+)\('),
    # if (n == "Ping") return e.Ping(p);
    "bench/wine_peer.cpp": re.compile(r'if \(n == "(\w+)"\) return e\.(\w+)\('),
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


def main():
    failures = check_pyserial_peer()
    for path, pattern in DISPATCH.items():
        failures += check_dispatch(path, pattern)
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("the benchmark's peers and dispatch: the fourteen exports")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
