"""The Python package's Linux wheels as users get them: python/build_wheels.py
writes the pure wheel and the one with the build's libpelcor.so inside; each
is judged as a wheel (tests/support/wheel_check.py), its glibc tag against
the library's own version needs as readelf lists them, then installed with
one offline pip command into a fresh virtual environment and run against
`pelcor sim`: the platform wheel with the library it carries, the pure one
with PELCOR_LIBRARY.
Run: python_wheel_test.py PELCOR LIBRARY.

Needs Debian's python3-venv (the venv module, with pip); nothing else is
installed, and no package index is reached.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import harness  # noqa: E402
import wheel_check  # noqa: E402

LIBRARY = ""

# Through the installed package: where it lives, what it loaded, a ping, a
# preset and a read on the port given.
DRIVE = """
import json, sys, sysconfig, pelcor
lib = pelcor.Library()
com = lib.port(int(sys.argv[1]))
com.open()
ping = com.ping()
com.set_position(1234)
count = com.read_position()
com.close()
print(json.dumps({"platlib": sysconfig.get_paths()["platlib"],
                  "file": pelcor.__file__, "loaded": lib.path,
                  "ping": ping, "count": count}))
"""


def run(args, what, **kwargs):
    p = subprocess.run(args, text=True, capture_output=True, **kwargs)
    if p.returncode != 0:
        raise AssertionError(f"{what}\n$ {' '.join(args)}\n"
                             f"{p.stdout}{p.stderr}")
    return p.stdout


# The newest C++ runtime that every system of a manylinux_2_<y> tag has
# (x86-64), from the manylinux policies: a tag between rows has the row
# below it.
POLICIES = {17: {"GLIBCXX": "3.4.19", "CXXABI": "1.3.7", "GCC": "4.8.0"},
            24: {"GLIBCXX": "3.4.22", "CXXABI": "1.3.10", "GCC": "4.8.0"},
            27: {"GLIBCXX": "3.4.24", "CXXABI": "1.3.11", "GCC": "7.0.0"},
            28: {"GLIBCXX": "3.4.24", "CXXABI": "1.3.11", "GCC": "7.0.0"}}


def number(text):
    return tuple(int(part) for part in text.split("."))


def needs(library):
    """The library's version needs (readelf's .gnu.version_r), as
    [(file, name, version)]."""
    listing = run(["readelf", "--version-info", "--wide", library],
                  "readelf would not read the library (binutils)")
    found, file = [], None
    for line in listing.split(".gnu.version_r", 1)[1].splitlines():
        if m := re.search(r"File: (\S+)", line):
            file = m.group(1)
        elif m := re.search(r"Name: ([A-Z]+)_([\d.]+)", line):
            found.append((file, m.group(1), number(m.group(2))))
    return found


def holds(y, need):
    """Whether every system of manylinux_2_<y> has what `need` lists."""
    ceilings = POLICIES[max(f for f in POLICIES if f <= y)]
    return all(v <= number(ceilings[name]) if name in ceilings
               else name == "GLIBC" and v <= (2, y) for _, name, v in need)


class LinuxWheels(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="pelcor-wheels-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch)
        dist = os.path.join(cls.scratch, "dist")
        builder = os.path.join(ROOT, "python", "build_wheels.py")
        run(["/usr/bin/python3", builder, dist, "--pure", "--linux", LIBRARY],
            "python/build_wheels.py failed")
        # The tag that the library's needs call for: the first from its
        # newest glibc up that holds them all.
        cls.needs = needs(LIBRARY)
        glibc = max(v for _, name, v in cls.needs if name == "GLIBC")[1]
        cls.y = next(y for y in range(max(glibc, 17), 99)
                     if holds(y, cls.needs))
        cls.tag = f"manylinux_2_{cls.y}_x86_64"
        with open(LIBRARY, "rb") as f:
            built = f.read()
        # (tag, the library inside or None, PELCOR_LIBRARY for the run).
        cls.wheels = [("any", None, LIBRARY),
                      (cls.tag, ("libpelcor.so.2", built), None)]
        cls.dist = dist

    def path(self, tag):
        return os.path.join(self.dist, wheel_check.name_of(tag))

    def test_written_as_wheels_are(self):
        self.assertEqual(sorted(os.listdir(self.dist)), sorted(
            wheel_check.name_of(tag) for tag, _, _ in self.wheels))
        print(f"{LIBRARY} needs", ", ".join(
            f"{name}_{'.'.join(map(str, v))}" for _, name, v in self.needs),
            f"({', '.join(sorted({f for f, _, _ in self.needs}))}):",
            self.tag)
        self.assertEqual({f for f, _, _ in self.needs} - {
            "libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1"},
            set(), "a library that a manylinux system may lack")
        for tag, library, _ in self.wheels:
            with self.subTest(tag):
                self.assertEqual(wheel_check.judge(self.path(tag), tag,
                                                   library), [])

    def test_each_installs_offline_and_drives_the_simulator(self):
        for tag, library, variable in self.wheels:
            with self.subTest(tag):
                venv = os.path.join(self.scratch, f"venv-{tag}")
                python = os.path.join(venv, "bin", "python")
                run(["/usr/bin/python3", "-m", "venv", venv],
                    "no virtual environment: install python3-venv "
                    "(apt-get install python3-venv)")
                # One command, offline; --isolated: no pip configuration
                # or variable (a find-links folder, say) adds a source.
                run([python, "-m", "pip", "install", "--isolated",
                     "--no-index", self.path(tag)],
                    f"pip would not install {tag} offline")
                with harness.Sim() as sim:
                    env = {k: v for k, v in sim.env().items()
                           if k not in ("PELCOR_LIBRARY", "LD_LIBRARY_PATH")}
                    if variable:
                        env["PELCOR_LIBRARY"] = variable
                    start = time.monotonic()
                    got = json.loads(run(
                        [python, "-I", "-c", DRIVE, sim.port[-1]],
                        "the installed package failed", env=env,
                        cwd=self.scratch))
                    end = time.monotonic()
                    sim.stop()
                package = os.path.join(got["platlib"], "pelcor")
                self.assertEqual(got["file"],
                                 os.path.join(package, "__init__.py"))
                self.assertEqual(got["loaded"], variable or os.path.join(
                    package, library[0]))
                for what, value, want in (("Ping", got["ping"], True),
                                          ("ReadPosition", got["count"],
                                           1234)):
                    if not harness.STALLS.in_time(value == want, start, end,
                                                  f"{tag}: {what}"):
                        self.assertEqual(value, want, f"{tag}: {what}")


if __name__ == "__main__":
    harness.PELCOR = sys.argv.pop(1)
    LIBRARY = os.path.abspath(sys.argv.pop(1))
    harness.main_with_stall_watch()
