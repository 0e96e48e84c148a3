#!/usr/bin/python3
"""The Python client's list of the exports (pelcor.EXPORTS, in
python/pelcor/: name and argument count in ordinal order), against the
tests' own list of the fourteen (tests/support/export_list.h). The client
binds each function's argument types from its list, so a name, count or
place that differs would call the library wrongly. Needs no device and does
not load the library.

Usage: python_exports_test.py
"""
import os
import sys

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(_ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(_ROOT, "python"))
import export_list  # noqa: E402
import pelcor  # noqa: E402


def main():
    want = [(name, argc) for _, name, argc in export_list.EXPORTS]
    got = list(pelcor.EXPORTS)
    if got == want:
        print("pelcor.EXPORTS: the fourteen exports, in ordinal order")
        return 0
    for ordinal in range(1, max(len(got), len(want)) + 1):
        g = got[ordinal - 1] if ordinal <= len(got) else None
        w = want[ordinal - 1] if ordinal <= len(want) else None
        if g != w:
            print(f"FAIL: ordinal {ordinal}: pelcor.EXPORTS has {g}, "
                  f"expected {w}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
