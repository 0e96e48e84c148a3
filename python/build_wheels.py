#!/usr/bin/python3
"""Writes the Python package's wheels with the standard library alone, so
that no setuptools, wheel or package index is needed to make them.

  --pure           the package alone (py3-none-any): it finds the library
                   as the package always does (PELCOR_LIBRARY, beside the
                   package, the system's loader);
  --linux LIB      libpelcor.so inside, as pelcor/libpelcor.so.2, tagged
                   manylinux_2_<y>_x86_64 (below);
  --win32 DLL      Pelcor.DLL (i386) inside, tagged win32;
  --win-amd64 DLL  Pelcor.DLL (AMD64) inside, tagged win_amd64.

The Linux tag names the oldest glibc that the library loads with: the
newest GLIBC_2.<y> among its symbols' versions (objdump -T). The C++
runtime that it also takes from the system (libstdc++, libgcc_s) can raise
it: a manylinux_2_<y> system is only sure to have the libstdc++ of its
time, so where a symbol's version is newer than the tag's ceiling in
CXX_RUNTIME, the next tag whose ceilings hold it is taken. A library that
needs more than the table knows, or other libraries than the C and C++
runtimes, is refused.

The package is every .py file and py.typed of SOURCE/pelcor (python/ by
default); name, summary, Python versions, classifiers and the long
description come from SOURCE/pyproject.toml and the README it names, the
version from the package's __version__ (as pyproject.toml says). A
library whose machine does not match its tag is refused. The same inputs
give the same bytes. Prints each wheel's path.

Usage: build_wheels.py DIST [--source SOURCE] [--pure] [--linux LIB]
                            [--win32 DLL] [--win-amd64 DLL]
"""
import argparse
import base64
import csv
import hashlib
import io
import os
import re
import struct
import subprocess
import sys
import tomllib
import zipfile

PACKAGE = "pelcor"
# Zip entries carry this time, not the files': the same inputs, the same bytes.
STAMP = (1980, 1, 1, 0, 0, 0)
ELF_X86_64 = 62
# For each manylinux_2_<y> tag (x86-64), the newest versions of the C++
# runtime's symbols that every system of the tag has, as the manylinux
# policies list them (for 2_17 the libstdc++ of CentOS 7's GCC 4.8, for 2_24
# that of Debian 9's GCC 6).
CXX_RUNTIME = [
    (17, {"GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)}),
    (24, {"GLIBCXX": (3, 4, 22), "CXXABI": (1, 3, 10), "GCC": (4, 8, 0)}),
    (27, {"GLIBCXX": (3, 4, 24), "CXXABI": (1, 3, 11), "GCC": (7, 0, 0)}),
    (28, {"GLIBCXX": (3, 4, 24), "CXXABI": (1, 3, 11), "GCC": (7, 0, 0)}),
]
# What a manylinux wheel may take from the system besides glibc's own parts.
SYSTEM_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2",
                    "librt.so.1", "libstdc++.so.6", "libgcc_s.so.1"}
PE_MACHINES = {"win32": 0x14C, "win_amd64": 0x8664}


def record_hash(data):
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def objdump(flag, library):
    return subprocess.run(["objdump", flag, library], check=True,
                          capture_output=True, text=True).stdout


def manylinux_tag(library):
    """manylinux_2_<y>_x86_64 for the library, as the module's text says."""
    with open(library, "rb") as f:
        head = f.read(20)
    if head[:5] != b"\x7fELF\x02" or struct.unpack_from("<H", head, 18)[0] \
            != ELF_X86_64:
        raise SystemExit(f"{library}: not a 64-bit x86-64 ELF library")
    needed = set(re.findall(r"^\s+NEEDED\s+(\S+)$", objdump("-p", library),
                            re.M))
    if needed - SYSTEM_LIBRARIES:
        raise SystemExit(f"{library} needs {sorted(needed - SYSTEM_LIBRARIES)}"
                         ", which no manylinux system is sure to have")
    versions = {(m.group(1), tuple(map(int, m.group(2).split("."))))
                for m in re.finditer(r"\(([A-Z]+)_(\d+(?:\.\d+)*)\)",
                                     objdump("-T", library))}
    glibc = [v for name, v in versions if name == "GLIBC"]
    if not glibc:
        raise SystemExit(f"{library}: names no GLIBC symbol version")
    y = max(glibc)[1]
    # From 2_<y> up, the first tag whose C++ runtime holds every version;
    # a tag between rows has the ceilings of the row below it.
    for floor in sorted({max(y, CXX_RUNTIME[0][0])}
                        | {f for f, _ in CXX_RUNTIME if f > y}):
        ceilings = [c for f, c in CXX_RUNTIME if f <= floor][-1]
        if all(v <= ceilings[name] for name, v in versions
               if name in ceilings):
            return f"manylinux_2_{floor}_x86_64"
    raise SystemExit(f"{library}: no manylinux tag in CXX_RUNTIME holds "
                     f"{sorted(versions)}")


def check_pe(dll, tag):
    data = read(dll)
    at = struct.unpack_from("<I", data, 0x3C)[0] if len(data) > 0x40 else 0
    if data[:2] != b"MZ" or data[at:at + 4] != b"PE\0\0" or \
            struct.unpack_from("<H", data, at + 4)[0] != PE_MACHINES[tag]:
        raise SystemExit(f"{dll}: not a Pelcor.DLL for {tag}")


def package_version(source):
    """The `__version__ = "..."` of the package's __init__.py, its one
    home, which pyproject.toml names for setuptools too."""
    text = read(os.path.join(source, PACKAGE, "__init__.py")).decode("utf-8")
    m = re.search(r'^__version__ = "([^"]+)"$', text, re.M)
    if not m:
        raise SystemExit(f"{source}/{PACKAGE}/__init__.py: no __version__")
    return m.group(1)


def metadata(source):
    with open(os.path.join(source, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    if "version" in project.get("dynamic", []):
        project["version"] = package_version(source)
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}",
             f"Version: {project['version']}"]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    license = project.get("license", {})
    if isinstance(license, dict) and "text" in license:
        lines.append(f"License: {license['text']}")
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    text = "\n".join(lines) + "\n"
    readme = project.get("readme")
    if isinstance(readme, str):
        kind = "markdown" if readme.endswith(".md") else "plain"
        text += f"Description-Content-Type: text/{kind}\n\n"
        text += read(os.path.join(source, readme)).decode("utf-8")
    return project["name"], project["version"], text


def package_files(source):
    folder = os.path.join(source, PACKAGE)
    names = sorted(n for n in os.listdir(folder)
                   if n.endswith(".py") or n == "py.typed")
    return [(f"{PACKAGE}/{n}", read(os.path.join(folder, n)), 0o644)
            for n in names]


def write_wheel(dist, name, version, meta, files, tag):
    """files: (path in the wheel, bytes, mode); gives the wheel's path."""
    info = f"{name}-{version}.dist-info"
    wheel_text = ("Wheel-Version: 1.0\n"
                  "Generator: pelcor build_wheels.py\n"
                  f"Root-Is-Purelib: {'true' if tag == 'any' else 'false'}\n"
                  f"Tag: py3-none-{tag}\n")
    files = files + [(f"{info}/METADATA", meta.encode("utf-8"), 0o644),
                     (f"{info}/WHEEL", wheel_text.encode("ascii"), 0o644)]
    rows = io.StringIO()
    writer = csv.writer(rows, lineterminator="\n")
    for path, data, _ in files:
        writer.writerow([path, record_hash(data), len(data)])
    writer.writerow([f"{info}/RECORD", "", ""])
    files.append((f"{info}/RECORD", rows.getvalue().encode("utf-8"), 0o644))

    out = os.path.join(dist, f"{name}-{version}-py3-none-{tag}.whl")
    with zipfile.ZipFile(out + ".part", "w", zipfile.ZIP_DEFLATED) as zf:
        for path, data, mode in files:
            entry = zipfile.ZipInfo(path, STAMP)
            entry.external_attr = (0o100000 | mode) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(entry, data)
    os.replace(out + ".part", out)
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("dist")
    p.add_argument("--source", default=here)
    p.add_argument("--pure", action="store_true")
    p.add_argument("--linux", metavar="LIB")
    p.add_argument("--win32", metavar="DLL")
    p.add_argument("--win-amd64", metavar="DLL")
    args = p.parse_args()

    name, version, meta = metadata(args.source)
    files = package_files(args.source)
    wheels = []  # (tag, the library's file in the wheel or None)
    if args.pure:
        wheels.append(("any", None))
    if args.linux:
        wheels.append((manylinux_tag(args.linux),
                       ("libpelcor.so.2", read(args.linux))))
    for tag, dll in (("win32", args.win32), ("win_amd64", args.win_amd64)):
        if dll:
            check_pe(dll, tag)
            wheels.append((tag, ("Pelcor.DLL", read(dll))))
    if not wheels:
        p.error("no wheel asked for (--pure, --linux, --win32, --win-amd64)")

    os.makedirs(args.dist, exist_ok=True)
    for tag, library in wheels:
        extra = [(f"{PACKAGE}/{library[0]}", library[1], 0o755)] \
            if library else []
        print(write_wheel(args.dist, name, version, meta, files + extra, tag))


if __name__ == "__main__":
    sys.exit(main())
