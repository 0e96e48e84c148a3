"""The Python client as users install it: python/ into a fresh virtual
environment with pip, offline, then the installed package against
`pelcor sim` through libpelcor.so, and its search for the library.
Run: python_package_test.py PELCOR LIBRARY.

Needs Debian's python3-venv (the venv module, with pip and setuptools) and
python3-wheel-whl: no package index is reached, so wheel, which setuptools
builds with, comes from the system's wheels in /usr/share/python-wheels.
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
SOURCE = os.path.join(ROOT, "python")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import export_list  # noqa: E402
import harness  # noqa: E402

LIBRARY = ""
SYSTEM_WHEELS = "/usr/share/python-wheels"

# What the installed package says about itself.
ABOUT = """
import importlib.metadata, json, os, sysconfig, pelcor
print(json.dumps({
    "file": pelcor.__file__,
    "purelib": sysconfig.get_paths()["purelib"],
    "typed": os.path.isfile(os.path.join(os.path.dirname(pelcor.__file__),
                                         "py.typed")),
    "exports": pelcor.EXPORTS,
    "version": importlib.metadata.version("pelcor"),
    "__version__": pelcor.__version__,
}))
"""

# Runs the calls given as JSON on the port given, one line each:
# `call=repr(result)`, or `call=raised Error: text`.
CALLS = """
import json, sys, pelcor
com = pelcor.Library().port(int(sys.argv[1]))
for call, args in json.loads(sys.argv[2]):
    try:
        result = repr(getattr(com, call)(*args))
    except Exception as e:
        result = f"raised {type(e).__name__}: {e}"
    print(f"{call}={result}", flush=True)
"""

# The library that Library() loaded, or the error it raised.
LOADED = """
import pelcor
try:
    print(pelcor.Library().path)
except pelcor.PelcorError as e:
    print(f"PelcorError: {e}")
"""

# (call, arguments, result wanted, its form when the result rests on the
# device answering in time). Those with a form are judged by the reply: a
# wrong value is excused for a machine stall, a wrong form never; the others
# are judged strictly. The preset also loads the compare value (1000), so
# the count is at it and CTS on; 500 keeps it on. The latch starts off, so
# the first PassedCompare sees a change and the second none.
OPERATIONS = [
    ("open", [], "None", None),
    ("ping", [], "True", r"True|False"),
    ("set_position", [1000], "None", None),
    ("read_position", [], "1000", r"-?\d+"),
    ("set_compare", [500], "None", None),
    ("set_multiplier", [4], "None", None),
    ("enable_index", [], "True", r"True|False"),
    ("disable_index", [], "True", r"True|False"),
    ("passed_compare", [], "CompareState(changed=True, error=0)",
     r"CompareState\(changed=(True|False), error=0\)"),
    ("passed_compare", [], "CompareState(changed=False, error=0)",
     r"CompareState\(changed=(True|False), error=0\)"),
    ("change_baud", [19200], "None", None),
    ("ping", [], "True", r"True|False"),
    ("close", [], "None", None),
]


def run(args, what, **kwargs):
    """Runs `args`; its output, or a failure that says what to install."""
    p = subprocess.run(args, text=True, capture_output=True, **kwargs)
    if p.returncode != 0:
        raise AssertionError(f"{what}\n$ {' '.join(args)}\n"
                             f"{p.stdout}{p.stderr}")
    return p.stdout


class InstalledPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="pelcor-venv-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch)
        venv = os.path.join(cls.scratch, "venv")
        cls.python = os.path.join(venv, "bin", "python")
        run([sys.executable, "-m", "venv", venv],
            "no virtual environment: install python3-venv "
            "(apt-get install python3-venv)")
        # The setuptools (that reads pyproject.toml's [project]) and wheel
        # that the package builds with: the environment has setuptools up to
        # Python 3.11, and the system's wheels give what it lacks.
        run([cls.python, "-m", "pip", "install", "--no-index", "--find-links",
             SYSTEM_WHEELS, "setuptools>=61", "wheel"],
            f"no setuptools or wheel in {SYSTEM_WHEELS}: install "
            "python3-setuptools-whl and python3-wheel-whl (apt-get install "
            "python3-setuptools-whl python3-wheel-whl)")
        # pip builds in the folder that it is given (build/, *.egg-info), so
        # it gets a copy: the work tree stays as it is. As the README says,
        # from the root that holds python/.
        root = os.path.join(cls.scratch, "root")
        shutil.copytree(SOURCE, os.path.join(root, "python"),
                        ignore=shutil.ignore_patterns(
                            "build", "*.egg-info", "__pycache__",
                            "libpelcor.so*", "Pelcor.DLL"))
        run([cls.python, "-m", "pip", "install", "--no-index",
             "--no-build-isolation", "./python"],
            "pip would not install python/ offline", cwd=root)
        cls.about = json.loads(cls.venv_python(ABOUT))
        cls.package = os.path.dirname(cls.about["file"])

    @classmethod
    def venv_python(cls, script, *args, env=None):
        """The environment's python on `script`, isolated (-I: no
        PYTHONPATH, no current folder on the path), in the scratch folder."""
        return run([cls.python, "-I", "-c", script, *args],
                   f"the installed package failed:\n{script}",
                   cwd=cls.scratch, env=env)

    def test_installed_with_its_hints_and_list_of_exports(self):
        about = self.about
        self.assertEqual(about["file"], os.path.join(about["purelib"],
                                                     "pelcor", "__init__.py"))
        self.assertFalse(about["file"].startswith(SOURCE + os.sep))
        self.assertTrue(about["typed"], "py.typed was not installed")
        self.assertEqual([tuple(row) for row in about["exports"]],
                         [(name, argc) for _, name, argc
                          in export_list.EXPORTS])

    def test_one_version_for_the_package_and_the_library(self):
        # The package's (one home, pelcor.__version__, which pip's metadata
        # took through pyproject.toml), the build's and the library's file
        # name, each against the literal.
        with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
            build = re.search(r"^project\(Pelcor VERSION ([\d.]+)", f.read(),
                              re.M)
        library = re.fullmatch(r"libpelcor\.so\.([\d.]+)",
                               os.path.basename(os.path.realpath(LIBRARY)))
        got = {"metadata": self.about["version"],
               "__version__": self.about["__version__"],
               "CMakeLists.txt": build and build.group(1),
               "library": library and library.group(1)}
        self.assertEqual(got, dict.fromkeys(got, "2.0.0"))

    def test_every_operation_against_the_simulator(self):
        with harness.Sim() as sim:
            env = sim.env()  # with the simulated line's library preloaded
            env["PELCOR_LIBRARY"] = LIBRARY
            calls = json.dumps([[call, args]
                                for call, args, _, _ in OPERATIONS])
            start = time.monotonic()
            out = self.venv_python(CALLS, sim.port[-1], calls, env=env)
            end = time.monotonic()
            sim.stop()
        lines = out.splitlines()
        self.assertEqual(len(lines), len(OPERATIONS), out)
        for line, (call, args, want, form) in zip(lines, OPERATIONS):
            what = f"{call}({', '.join(map(str, args))})"
            name, _, got = line.partition("=")
            self.assertEqual(name, call, out)
            if form is None:
                self.assertEqual(got, want, what)
                continue
            self.assertRegex(got, f"^({form})$", what)
            # The span is the whole child's run, not the call's: coarser
            # than the other suites', and fair only because the child is
            # short (a dozen calls).
            if not harness.STALLS.in_time(got == want, start, end, what):
                self.assertEqual(got, want, what)

    def test_the_library_is_found_by_its_variable_or_beside_the_package(self):
        # (PELCOR_LIBRARY, the copy beside the package, the lines that
        # Library() gives: the path that it loaded, or its error). A copy
        # beside the package, under either name, is found without the
        # variable; the variable comes first, and a wrong one is an error
        # that names it, even with a copy at hand.
        def beside(name):
            return os.path.join(self.package, name)

        missing = os.path.join(self.scratch, "missing", "libpelcor.so.2")
        cases = [
            (None, "libpelcor.so.2", [re.escape(beside("libpelcor.so.2"))]),
            (None, "libpelcor.so", [re.escape(beside("libpelcor.so"))]),
            (LIBRARY, "libpelcor.so.2", [re.escape(LIBRARY)]),
            (missing, "libpelcor.so.2",
             ["PelcorError: the Pelcor library would not load; tried",
              f"  PELCOR_LIBRARY: {re.escape(missing)}: .+",
              "PELCOR_LIBRARY names the library's file .*"]),
        ]
        env = {k: v for k, v in os.environ.items()
               if k not in ("PELCOR_LIBRARY", "LD_LIBRARY_PATH")}
        for variable, name, want in cases:
            with self.subTest(PELCOR_LIBRARY=variable, copy=name):
                copy = beside(name)
                shutil.copyfile(LIBRARY, copy)
                try:
                    got = self.venv_python(LOADED, env=dict(
                        env, **({"PELCOR_LIBRARY": variable} if variable
                                else {})))
                finally:
                    os.remove(copy)
                lines = got.splitlines()
                self.assertEqual(len(lines), len(want), got)
                for line, pattern in zip(lines, want):
                    self.assertRegex(line, f"^{pattern}$")


if __name__ == "__main__":
    harness.PELCOR = sys.argv.pop(1)
    LIBRARY = sys.argv.pop(1)
    harness.main_with_stall_watch()
