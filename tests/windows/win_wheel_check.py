#!/usr/bin/python3
"""Check of a Windows wheel of the Python package, which no Windows Python
here can install: its name, files, tag, METADATA and RECORD hashes
(tests/support/wheel_check.py), and the Pelcor.DLL inside, which must be the
DLL given and pass the DLL's own static check (win_pe_check.py: the machine
of its tag, the fourteen exports, the version record).

Usage: win_wheel_check.py WHEEL DLL DEF x86|x64
"""
import os
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]
import wheel_check  # noqa: E402
import win_pe_check  # noqa: E402

TAGS = {"x86": "win32", "x64": "win_amd64"}


def check(wheel, dll, def_file, arch):
    with open(dll, "rb") as f:
        library = ("Pelcor.DLL", f.read())
    failures = wheel_check.judge(wheel, TAGS[arch], library)
    # The DLL as the wheel holds it, through the DLL's own check.
    with tempfile.TemporaryDirectory() as scratch:
        inside = os.path.join(scratch, "Pelcor.DLL")
        with zipfile.ZipFile(wheel) as zf, \
                open(inside, "wb") as f:
            if "pelcor/Pelcor.DLL" not in zf.namelist():
                return failures + ["no pelcor/Pelcor.DLL"]
            f.write(zf.read("pelcor/Pelcor.DLL"))
        failures += [f"pelcor/Pelcor.DLL: {f}"
                     for f in win_pe_check.check(inside, def_file, arch)]
    return failures


def main():
    if len(sys.argv) != 5 or sys.argv[4] not in TAGS:
        raise SystemExit(__doc__)
    failures = check(*sys.argv[1:])
    for f in failures:
        print("FAIL:", f)
    print(f"{sys.argv[1]}:", "FAILED" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
