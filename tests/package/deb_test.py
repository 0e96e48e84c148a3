"""The Debian package as a user gets it: made with cpack from the build, its
control fields, its files and their modes, the library and the command as
shipped (SONAME, stripped, no search path of their own), the manual page,
and lintian's verdict where lintian is installed. Then the package is
unpacked into a scratch root (never installed on this machine) and the C
example (examples/c) is built against that root twice, with pkg-config and
with find_package(Pelcor), and run against the packaged `pelcor sim`.

Run: deb_test.py BUILD_DIR WORK_DIR CC CMAKE CPACK GENERATOR
"""

import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT_DIR, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT_DIR, "tests", "cli"))

import examples_test  # noqa: E402  (the examples' expected output)
import harness  # noqa: E402

BUILD = WORK = CC = CMAKE = CPACK = GENERATOR = ""
VERSION = "2.0.0"
SONAME = "libpelcor.so.2"
EXAMPLE = os.path.join(ROOT_DIR, "examples", "c", "first_steps.c")
STRICT_C = ["-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror"]


def output(command, **kwargs):
    p = subprocess.run(command, text=True, capture_output=True, timeout=600,
                       **kwargs)
    if p.returncode != 0:
        raise AssertionError(" ".join(command) + f": status {p.returncode}\n"
                             + p.stdout + p.stderr)
    return p.stdout


def owner(path):
    """The installed package that holds the file at `path`. dpkg knows each
    file by the path that its package gives, in /usr or out of it, and by
    its name rather than a link's."""
    tried = []
    for p in (path, os.path.realpath(path)):
        for candidate in (p, p.removeprefix("/usr") if p.startswith("/usr/")
                          else "/usr" + p):
            r = subprocess.run(["dpkg", "-S", candidate], text=True,
                               capture_output=True, timeout=60)
            if r.returncode == 0:
                return r.stdout.split(":")[0]
            tried.append(candidate)
    raise AssertionError(f"no installed package holds {path} ({tried})")


def multiarch():
    """The folder under /usr/lib that this machine's libraries go in."""
    return output(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).strip()


def expected_files(arch_dir):
    """What the package holds: (path, kind, mode), a symlink's mode being
    its target. The CMake package's per-configuration file is matched by
    pattern, since its name follows the build type."""
    lib = f"usr/lib/{arch_dir}"
    python = "usr/share/pelcor/python"
    return [
        ("usr/bin/pelcor", "-", "rwxr-xr-x"),
        ("usr/include/pelcor.h", "-", "rw-r--r--"),
        (f"{lib}/libpelcor.so.{VERSION}", "-", "rw-r--r--"),
        (f"{lib}/{SONAME}", "l", f"libpelcor.so.{VERSION}"),
        (f"{lib}/libpelcor.so", "l", SONAME),
        (f"{lib}/pkgconfig/pelcor.pc", "-", "rw-r--r--"),
        (f"{lib}/cmake/Pelcor/PelcorConfig.cmake", "-", "rw-r--r--"),
        (f"{lib}/cmake/Pelcor/PelcorConfigVersion.cmake", "-", "rw-r--r--"),
        (f"{lib}/cmake/Pelcor/PelcorTargets.cmake", "-", "rw-r--r--"),
        (f"{lib}/cmake/Pelcor/PelcorTargets-*.cmake", "-", "rw-r--r--"),
        ("usr/share/man/man1/pelcor.1.gz", "-", "rw-r--r--"),
        ("usr/share/doc/pelcor/copyright", "-", "rw-r--r--"),
        ("usr/share/doc/pelcor/changelog.gz", "-", "rw-r--r--"),
        ("usr/share/doc/pelcor/README.md", "-", "rw-r--r--"),
        ("usr/share/doc/pelcor/serve.md", "-", "rw-r--r--"),
        (f"{python}/pyproject.toml", "-", "rw-r--r--"),
        (f"{python}/README.md", "-", "rw-r--r--"),
        (f"{python}/pelcor/__init__.py", "-", "rw-r--r--"),
        (f"{python}/pelcor/py.typed", "-", "rw-r--r--"),
    ]


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        out = os.path.join(WORK, "cpack")
        output([CPACK, "-G", "DEB", "--config",
                os.path.join(BUILD, "CPackConfig.cmake"), "-B", out])
        arch = output(["dpkg", "--print-architecture"]).strip()
        cls.deb = os.path.join(out, f"pelcor_{VERSION}_{arch}.deb")
        made = glob.glob(os.path.join(out, "*.deb"))
        assert made == [cls.deb], f"cpack made {made}, not {cls.deb}"
        cls.arch = arch
        cls.arch_dir = multiarch()
        cls.root = os.path.realpath(os.path.join(WORK, "root"))
        output(["dpkg-deb", "-x", cls.deb, cls.root])
        cls.control = os.path.join(WORK, "control")
        output(["dpkg-deb", "-e", cls.deb, cls.control])
        cls.libdir = os.path.join(cls.root, "usr", "lib", cls.arch_dir)
        cls.pelcor = os.path.join(cls.root, "usr", "bin", "pelcor")
        # The packaged command and every host below load the packaged
        # library, and only it.
        os.environ["LD_LIBRARY_PATH"] = cls.libdir

    def field(self, name):
        return output(["dpkg-deb", "-f", self.deb, name]).rstrip("\n")

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "pelcor")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), self.arch)
        self.assertRegex(self.field("Maintainer"), r"^\S.* <[^@\s]+@[^@\s]+>$")
        self.assertTrue(self.field("Section"))
        self.assertEqual(self.field("Priority"), "optional")
        synopsis, *long = self.field("Description").split("\n")
        self.assertTrue(0 < len(synopsis) <= 80, synopsis)
        self.assertTrue(long, "no long description")

    def test_depends_on_the_packages_of_the_libraries_it_loads(self):
        """Each shared library that the command and the library name (but
        the packaged one) comes from a package named in Depends, found with
        dpkg -S, not with what made the field."""
        depends = set(re.findall(r"(?:^|[,|])\s*([^\s,|(]+)",
                                 self.field("Depends")))
        for binary in (self.pelcor,
                       os.path.join(self.libdir, f"libpelcor.so.{VERSION}")):
            needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]",
                                output(["readelf", "-d", binary]))
            found = dict(re.findall(r"^\s*(\S+) => (/\S+)",
                                    output(["ldd", binary]), re.M))
            self.assertIn("libc.so.6", needed, binary)
            for name in needed:
                path = found[name]
                if name == SONAME:
                    self.assertEqual(os.path.dirname(path), self.libdir)
                    continue
                self.assertIn(owner(path), depends, f"{name} ({path}) of "
                              f"{binary}: Depends is {sorted(depends)}")

    def test_files_and_their_modes(self):
        listing = output(["dpkg-deb", "-c", self.deb]).splitlines()
        got = {}
        for line in listing:
            mode, user, _, _, _, path, *link = line.split(maxsplit=6)
            self.assertEqual(user, "root/root", line)
            path = path.lstrip("./").rstrip("/")
            if mode[0] == "d":
                self.assertEqual(mode, "drwxr-xr-x", line)
                continue
            target = link[0].removeprefix("-> ") if link else None
            got[path] = (mode[0], target if mode[0] == "l" else mode[1:])
        for path, kind, mode in expected_files(self.arch_dir):
            found = [p for p in got if re.fullmatch(
                re.escape(path).replace(r"\*", r"[^/]+"), p)]
            self.assertEqual(len(found), 1, f"{path} in {sorted(got)}")
            self.assertEqual(got.pop(found[0]), (kind, mode), found[0])
        self.assertEqual(got, {}, "files that the package should not hold")

    def test_library_and_command_as_shipped(self):
        library = os.path.join(self.libdir, f"libpelcor.so.{VERSION}")
        for binary in (self.pelcor, library):
            dynamic = output(["readelf", "-d", binary])
            self.assertNotRegex(dynamic, r"\((RPATH|RUNPATH)\)", binary)
            sections = output(["readelf", "-S", "-W", binary])
            self.assertNotRegex(sections, r"\.symtab|\.debug_", binary)
        self.assertRegex(output(["readelf", "-d", library]),
                         r"\(SONAME\)\s+Library soname: \[libpelcor\.so\.2\]")
        # What programs built against libpelcor.so.2 then depend on.
        with open(os.path.join(self.control, "shlibs"), encoding="utf-8") as f:
            self.assertEqual(f.read().strip(),
                             f"libpelcor 2 pelcor (>= {VERSION})")

    def test_manual_page_covers_every_subcommand(self):
        page = os.path.join(self.root, "usr/share/man/man1/pelcor.1.gz")
        with open(page, "rb") as f:
            head = f.read(10)
        # gzip -9n: no time stamp, the highest compression.
        self.assertEqual((head[:3], head[4:8], head[8]),
                         (b"\x1f\x8b\x08", b"\0\0\0\0", 2))
        with gzip.open(page, "rt", encoding="utf-8") as f:
            text = f.read()
        self.assertIsNotNone(re.search(
            r'(?m)^\.TH PELCOR 1 "[^"]+" "pelcor ' + re.escape(VERSION) + '"',
            text), "no .TH line for this version")
        help_text = output([self.pelcor, "--help"])
        listed = re.search(r"^Subcommands:\n((?:  .*\n)+)", help_text, re.M)
        self.assertIsNotNone(listed, help_text)
        names = re.findall(r"^  (\S+)", listed.group(1), re.M)
        self.assertGreaterEqual(len(names), 10, names)
        sections = re.findall(r"(?m)^\.SS\npelcor (\S+)", text)
        self.assertEqual([n for n in names if n not in sections], [],
                         "subcommands that the page has no section for")
        man = shutil.which("man")
        if man:  # as lintian reads it: any warning is a fault of the page
            p = subprocess.run(
                [man, "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                capture_output=True, text=True, timeout=60,
                env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80"))
            self.assertEqual((p.returncode, p.stderr), (0, ""))

    def test_lintian_finds_no_error(self):
        lintian = shutil.which("lintian")
        if not lintian:
            self.skipTest("lintian is not installed (apt-get install lintian)")
        p = subprocess.run([lintian, "--tag-display-limit", "0", self.deb],
                           capture_output=True, text=True, timeout=600)
        print(f"lintian {os.path.basename(self.deb)}:\n" + p.stdout + p.stderr)
        errors = [line for line in p.stdout.splitlines()
                  if line.startswith("E:")]
        self.assertEqual(errors, [])

    def run_example(self, exe):
        """The built example against the packaged simulator, judged as the
        examples' own test judges it."""
        found = re.search(rf"^\s*{re.escape(SONAME)} => (\S+)",
                          output(["ldd", exe]), re.M)
        self.assertIsNotNone(found)
        self.assertEqual(os.path.dirname(found.group(1)), self.libdir)
        harness.PELCOR = self.pelcor
        # The examples' test's own judgement, on this case.
        examples_test.FirstSteps.run_against_a_simulator(
            self, "C", examples_test.LANGUAGES.index("C"), [exe],
            {"LD_LIBRARY_PATH": self.libdir})

    def test_example_built_with_pkg_config(self):
        # The .pc file names its folders from its own place (${pcfiledir}),
        # so its folder is all that pkg-config needs (a sysroot would be put
        # in front of paths that hold the root already); in place of the
        # system's folders, so that no other pelcor.pc is found.
        env = dict(os.environ, PKG_CONFIG_LIBDIR=os.path.join(
            self.libdir, "pkgconfig"))
        env.pop("PKG_CONFIG_PATH", None)
        flags = output(["pkg-config", "--cflags", "--libs", "pelcor"],
                       env=env).split()
        folders = [f[2:] for f in flags if f[:2] in ("-I", "-L")]
        self.assertEqual(sorted(os.path.realpath(f) for f in folders),
                         sorted([os.path.join(self.root, "usr", "include"),
                                 self.libdir]), flags)
        exe = os.path.join(WORK, "first_steps_pkg_config")
        output([CC, *STRICT_C, EXAMPLE, *flags, "-o", exe])
        self.run_example(exe)

    def test_example_built_with_find_package(self):
        build = os.path.join(WORK, "cmake-host")
        output([CMAKE, "-S", os.path.join(HERE, "example_host"), "-B", build,
                "-G", GENERATOR, f"-DCMAKE_C_COMPILER={CC}",
                f"-DCMAKE_PREFIX_PATH={os.path.join(self.root, 'usr')}",
                f"-DPELCOR_EXAMPLE={EXAMPLE}"])
        cache = os.path.join(build, "CMakeCache.txt")
        with open(cache, encoding="utf-8") as f:
            found = re.search(r"^Pelcor_DIR:PATH=(.*)$", f.read(), re.M)
        self.assertEqual(os.path.realpath(found.group(1)),
                         os.path.join(self.libdir, "cmake", "Pelcor"))
        output([CMAKE, "--build", build])
        self.run_example(os.path.join(build, "first_steps"))


if __name__ == "__main__":
    BUILD, WORK, CC, CMAKE, CPACK, GENERATOR = sys.argv[1:7]
    del sys.argv[1:7]
    harness.main_with_stall_watch()
