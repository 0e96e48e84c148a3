"""The first-steps examples (examples/), built and run as examples/README.md
says, each against its own `pelcor sim`: the line that each prints for each
call, and the frames that reached the device.

Run: examples_test.py PELCOR LIBRARY CC
"""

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
EXAMPLES = os.path.join(ROOT, "examples")
KIT = os.path.join(ROOT, "hosts", "csharp")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import harness  # noqa: E402
from harness import tool  # noqa: E402
from line_oracle import OPENING_SPEED  # noqa: E402

LIBRARY = CC = ""
NEEDS_MONO = ("the C# example needs Mono's compiler and runtime: "
              "apt-get install mono-mcs mono-runtime")

# One row a call, in order: whether its result rests on timing, the call
# and its result as the C, Python and C# examples print them (regexes), and
# what the result means (the same words in all three). The simulator starts
# with the count at 0. The preset loads the compare value too (1000, which
# the count then reaches), and the compare output is seen before the device
# has taken the 1500 in: a change from the first call's off.
CALLS = [
    (False, r"InitComm\(1\) = 0", r"com\.open\(\)", r"com\.Open\(\)",
     f"COM1 is open, at {OPENING_SPEED} bit/s"),
    (True, r"Ping\(1\) = 1", r"com\.ping\(\) = True", r"com\.Ping\(\) = True",
     "the device answered"),
    (True, r"ReadPosition\(1\) = 0", r"com\.read_position\(\) = 0",
     r"com\.ReadPosition\(\) = 0", "the count"),
    (False, r"SetPosition\(1, 1000\) = 0", r"com\.set_position\(1000\)",
     r"com\.SetPosition\(1000\)",
     "the count is preset to 1000 (and so is the compare value)"),
    (True, r"ReadPosition\(1\) = 1000", r"com\.read_position\(\) = 1000",
     r"com\.ReadPosition\(\) = 1000", "the count, as preset"),
    (False, r"SetCompare\(1, 1500\) = 0", r"com\.set_compare\(1500\)",
     r"com\.SetCompare\(1500\)", "the compare value is 1500"),
    (True, r"PassedCompare\(1\) = 1",
     r"com\.passed_compare\(\) = CompareState\(changed=True, error=0\)",
     r"com\.PassedCompare\(\) = changed",
     "the compare output (CTS) changed since the last call (the first call "
     "compares with off)"),
    (False, r"CloseComm\(1\) = 0", r"com\.close\(\)", r"com\.Dispose\(\)",
     "COM1 is closed"),
]
LANGUAGES = ["C", "Python", "C#"]

# The bytes that each example sends, in order: ping, read, the preset of
# 1000 (0x0003E8), the read back, the compare value 1500 (0x0005DC).
FRAMES = ["41", "01",
          "66 04", "66 01", "44 E8", "44 03", "44 00", "66 08", "01",
          "66 01", "44 DC", "44 05", "44 00"]
DECODED = [r"44 00  load byte 2 = 0x00, LoadRegister 0x0003E8 = 1000",
           r"66 08  transfer to count -> 1000",
           r"44 00  load byte 2 = 0x00, LoadRegister 0x0005DC = 1500"]


class FirstSteps(unittest.TestCase):
    def compile(self, command):
        p = subprocess.run(command, text=True, capture_output=True,
                           timeout=120)
        self.assertEqual(p.returncode, 0, " ".join(command) + "\n"
                         + p.stdout + p.stderr)

    def build(self, language, tmp):
        """Builds the example as the README says; gives the command that
        runs it and what its environment needs beyond the simulator's."""
        libdir = os.path.dirname(LIBRARY)
        if language == "C":
            exe = os.path.join(tmp, "first_steps")
            self.compile([CC, "-std=c99", "-pedantic", "-Wall", "-Wextra",
                          "-Werror", os.path.join(EXAMPLES, "c",
                                                  "first_steps.c"),
                          "-I" + os.path.join(ROOT, "include"),
                          "-L" + libdir, "-lpelcor", "-o", exe])
            return [exe], {"LD_LIBRARY_PATH": libdir}
        if language == "Python":
            return ([sys.executable,
                     os.path.join(EXAMPLES, "python", "first_steps.py")],
                    {"PYTHONPATH": os.path.join(ROOT, "python"),
                     "PELCOR_LIBRARY": LIBRARY})
        mcs = tool("mcs", NEEDS_MONO)
        mono = tool("mono", NEEDS_MONO)
        exe = os.path.join(tmp, "FirstSteps.exe")
        self.compile([mcs, "-warnaserror+", f"-out:{exe}",
                      os.path.join(EXAMPLES, "csharp", "FirstSteps.cs"),
                      os.path.join(KIT, "PelcorNative.cs"),
                      os.path.join(KIT, "Pelcor.cs")])
        shutil.copy(os.path.join(KIT, "Pelcor.dll.config"), exe + ".config")
        return [mono, exe], {"LD_LIBRARY_PATH": libdir}

    def test_each_example_against_the_simulator(self):
        with tempfile.TemporaryDirectory() as tmp:
            for column, language in enumerate(LANGUAGES):
                with self.subTest(language):
                    command, extra = self.build(language, tmp)
                    self.run_against_a_simulator(language, column, command,
                                                 extra)

    def run_against_a_simulator(self, language, column, command, extra):
        with harness.Sim() as sim:
            self.assertEqual(sim.port, "PELCOR_COM1")
            self.assertIn("LD_PRELOAD", sim.exports,
                          "pelcor sim gave no line library")
            env = sim.env()
            env.update(extra)
            start = time.monotonic()
            p = subprocess.run(command, env=env, text=True,
                               capture_output=True, timeout=120)
            end = time.monotonic()
            _, trace = sim.stop()
        out = p.stdout + p.stderr
        lines = p.stdout.splitlines()
        for row, (timed, *calls, meaning) in enumerate(CALLS):
            want = calls[column] + ": " + re.escape(meaning)
            got = lines[row] if row < len(lines) else ""
            right = re.fullmatch(want, got) is not None
            # Its output comes out at the end: the whole run is the span in
            # which a stall may have cost a result its time.
            if timed and harness.STALLS.in_time(right, start, end,
                                                f"{language}: {got}"):
                if not right and p.returncode != 0:
                    return  # it stopped there: nothing more to judge
                continue
            self.assertRegex(got, "^" + want + "$", out)
        self.assertEqual(len(lines), len(CALLS), out)
        self.assertEqual(p.returncode, 0, out)
        harness.assert_frames(self, trace, FRAMES, DECODED)


class ReadmeBuildCommands(unittest.TestCase):
    """The README's commands that build the examples, run as written from a
    root like the repository's: what they make goes into build/, and the
    root gains nothing."""

    def test_build_products_stay_in_build(self):
        with open(os.path.join(EXAMPLES, "README.md")) as f:
            section = f.read().split("## Against the simulated device")[1]
        section = section.split("\n## ")[0]
        # The steps that make files; running the programs needs a device.
        steps = [line.strip().split(" && ")[0]
                 for line in section.splitlines()
                 if re.match(r"    (cc|mcs|cp) ", line)]
        self.assertEqual([s.split()[0] for s in steps], ["cc", "mcs", "cp"],
                         section)
        with tempfile.TemporaryDirectory() as root:
            for name in ("include", "examples", "hosts"):
                os.symlink(os.path.join(ROOT, name), os.path.join(root, name))
            os.mkdir(os.path.join(root, "build"))
            os.symlink(LIBRARY, os.path.join(root, "build", "libpelcor.so"))
            before = sorted(os.listdir(root))
            for step in steps:
                if step.startswith("mcs"):
                    tool("mcs", NEEDS_MONO)
                p = subprocess.run(step.replace("cc ", CC + " ", 1)
                                   if step.startswith("cc ") else step,
                                   shell=True, cwd=root, text=True,
                                   capture_output=True, timeout=120)
                self.assertEqual(p.returncode, 0, step + "\n" + p.stderr)
            self.assertEqual(sorted(os.listdir(root)), before)
            self.assertLessEqual(
                {"first_steps", "FirstSteps.exe", "FirstSteps.exe.config"},
                set(os.listdir(os.path.join(root, "build"))))


class PythonExampleMessages(unittest.TestCase):
    """What the Python example says when it cannot go on, or when its host
    lacks the simulated line."""

    def run_example(self, args, env):
        env = dict(env, PYTHONPATH=os.path.join(ROOT, "python"),
                   PELCOR_LIBRARY=LIBRARY)
        return subprocess.run(
            [sys.executable, os.path.join(EXAMPLES, "python",
                                          "first_steps.py"), *args],
            env=env, text=True, capture_output=True, timeout=60)

    def test_a_bad_port_number_is_one_line_and_status_2(self):
        for given in ["0", "5", "x", "1.5"]:
            with self.subTest(port=given):
                p = self.run_example([given], harness.clean_env())
                self.assertEqual((p.returncode, p.stdout, p.stderr),
                                 (2, "", f"first_steps.py: port '{given}': "
                                  "give 1 to 4 for COM1 to COM4 (default "
                                  "1)\n"))

    def test_a_pseudo_terminal_without_the_simulated_line_is_named(self):
        with harness.Sim() as sim:
            env = harness.clean_env(**{sim.port: sim.path})
            for name in ("LD_PRELOAD", "PELCOR_SIM_LINES"):
                env.pop(name, None)
            p = self.run_example([sim.port[-1]], env)
            sim.stop()
        compare = [line for line in p.stdout.splitlines()
                   if line.startswith("com.passed_compare()")]
        self.assertEqual(compare, [
            "com.passed_compare() = CompareState(changed=False, error=25): "
            "the port's modem lines could not be read (system error 25); "
            f"{sim.path} is a pseudo-terminal without the simulated line "
            "(PELCOR_SIM_LINES and LD_PRELOAD not set): start this program "
            "with `pelcor sim -- python3 first_steps.py`, or export the "
            "second line that `pelcor sim` prints"], p.stdout + p.stderr)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)


if __name__ == "__main__":
    harness.PELCOR = sys.argv.pop(1)
    LIBRARY = sys.argv.pop(1)
    CC = sys.argv.pop(1)
    harness.main_with_stall_watch()
