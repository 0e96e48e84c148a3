#!/usr/bin/python3
"""Static check of a built Pelcor.DLL with pefile, and of the .def file it
was linked from.

Exactly the fourteen exports of the tests' own list (tests/support/
export_list.h, never pelcor.h's table that the build reads), each under its
plain name at its ordinal; the module name Pelcor.DLL; the version record;
imports from KERNEL32, msvcrt, WS2_32 and ADVAPI32 only; the machine that
the build was for.
The .def file must say the same, line by line: on x86 each name carries
@<argument bytes>, 4 for each 32-bit argument, which --kill-at takes off the
export and the import libraries keep in their symbols.

Usage: win_pe_check.py DLL DEF x86|x64
"""
import os
import sys

import pefile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
import export_list  # noqa: E402

MACHINES = {"x86": 0x14C, "x64": 0x8664}
VFT_DLL = 2
VERSION_TEXT = "2, 0, 0, 0"
STRINGS = {
    "FileVersion": VERSION_TEXT,
    "ProductVersion": VERSION_TEXT,
    "FileDescription": "Pelcor",
    "InternalName": "Pelcor",
    "OriginalFilename": "Pelcor.DLL",
}
# The C runtime is linked in; what is left is Windows' own: kernel32 (the
# serial ports), msvcrt, ws2_32 (Winsock, for ports that are connections to a
# serial device server) and advapi32 (the registry, where a user names such a
# server for a port). All four are on every Windows.
ALLOWED_IMPORTS = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "advapi32.dll"}


def def_lines(arch):
    """The .def file that the list calls for, line by line."""
    lines = ['LIBRARY "Pelcor.DLL"', "EXPORTS"]
    for ordinal, name, argc in export_list.EXPORTS:
        decoration = f"@{4 * argc}" if arch == "x86" else ""
        lines.append(f"  {name}{decoration} @{ordinal}")
    return lines


def text(value):
    return value.decode("utf-8") if isinstance(value, bytes) else value


def check(dll, def_file, arch):
    pe = pefile.PE(dll)
    failures = []

    def expect(what, got, want):
        if got != want:
            failures.append(f"{what}: {got!r}, expected {want!r}")

    expect("machine", hex(pe.FILE_HEADER.Machine), hex(MACHINES[arch]))
    expect("is a DLL", pe.is_dll(), True)

    listed = [(ordinal, name) for ordinal, name, _ in export_list.EXPORTS]
    exports = pe.DIRECTORY_ENTRY_EXPORT
    expect("module name", text(exports.name), "Pelcor.DLL")
    got = sorted((s.ordinal, text(s.name)) for s in exports.symbols)
    expect("exports (ordinal, name)", got, listed)

    with open(def_file, encoding="utf-8") as f:
        written = f.read().splitlines()
    want = def_lines(arch)
    for i in range(max(len(written), len(want))):
        expect(f"{def_file} line {i + 1}",
               written[i] if i < len(written) else None,
               want[i] if i < len(want) else None)

    imported = {text(e.dll).lower() for e in pe.DIRECTORY_ENTRY_IMPORT}
    if not imported <= ALLOWED_IMPORTS:
        failures.append(f"imports from {sorted(imported - ALLOWED_IMPORTS)}")

    fixed = pe.VS_FIXEDFILEINFO[0]
    expect("numeric file version", (fixed.FileVersionMS, fixed.FileVersionLS),
           (0x00020000, 0))
    expect("numeric product version",
           (fixed.ProductVersionMS, fixed.ProductVersionLS), (0x00020000, 0))
    expect("file type", fixed.FileType, VFT_DLL)

    tables, translations = [], []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            tables += info.StringTable
        elif info.Key == b"VarFileInfo":
            for var in info.Var:
                translations += var.entry.get(b"Translation", "").split()
    expect("string tables", [text(t.LangID).upper() for t in tables],
           ["040904B0"])
    # The Translation entry is "0x0409 0x04b0": language, then code page.
    expect("translation", [int(v, 16) for v in translations], [0x0409, 1200])
    strings = {text(k): text(v) for t in tables for k, v in t.entries.items()}
    for key, want in STRINGS.items():
        expect(key, strings.get(key), want)
    for key in ("CompanyName", "ProductName", "LegalCopyright"):
        if not strings.get(key):
            failures.append(f"{key} is empty")
    return failures


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in MACHINES:
        raise SystemExit(__doc__)
    failures = check(*sys.argv[1:])
    for f in failures:
        print("FAIL:", f)
    print(f"{sys.argv[1]}:", "FAILED" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
