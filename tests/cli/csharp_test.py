"""The C# kit (hosts/csharp): its P/Invoke declarations against the tests'
own list of the exports, and the kit under Mono against `pelcor sim`.

Run: csharp_test.py Declarations      (reads PelcorNative.cs; needs no Mono)
     csharp_test.py PELCOR LIBRARY [TestClass ...]
                                      (compiles the programs in
                                       tests/cli/csharp/ with the kit, runs
                                       them against simulated devices)
"""

import collections
import contextlib
import errno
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
KIT = os.path.join(ROOT, "hosts", "csharp")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import export_list  # noqa: E402
import harness  # noqa: E402
from harness import tool  # noqa: E402
from line_oracle import OPENING_SPEED, SPEEDS, code_of  # noqa: E402

LIBRARY = ""
NEEDS_MONO = ("the C# kit's test needs Mono's compiler and runtime: "
              "apt-get install mono-mcs mono-runtime")

# One declaration: [DllImport(...)] then `public static extern TYPE NAME(...);`
DECLARATION = re.compile(
    r"\[DllImport\(([^\]]*)\)\]\s*(?:public|internal)\s+static\s+extern\s+"
    r"(\w+)\s+(\w+)\s*\(([^)]*)\)\s*;")


def attribute(args, name):
    m = re.search(rf"\b{name}\s*=\s*([^,]+?)\s*(?:,|$)", args)
    return m.group(1) if m else None


class Declarations(unittest.TestCase):
    def test_one_stdcall_int_declaration_per_export(self):
        with open(os.path.join(KIT, "PelcorNative.cs"), encoding="utf-8") as f:
            text = f.read()
        found = DECLARATION.findall(text)
        self.assertEqual(len(found), text.count(" extern "),
                         "a declaration that the pattern does not read")
        entries = {}
        for args, result, method, params in found:
            entry = attribute(args, "EntryPoint")
            with self.subTest(method=method):
                self.assertRegex(args, r'^"Pelcor"\s*,', "library name")
                self.assertEqual(attribute(args, "CallingConvention"),
                                 "CallingConvention.StdCall")
                self.assertEqual(result, "int")
                self.assertNotIn(entry, entries, "declared twice")
                types = [p.split()[0] for p in params.split(",") if p.strip()]
                self.assertEqual(set(types) - {"int"}, set(), params)
                entries[entry] = len(types)
        want = {f'"{name}"': argc for _, name, argc in export_list.EXPORTS}
        self.assertEqual(entries, want)


# What KitTest prints, in order: the operation and its result. COM1 is the
# simulator's port. Results in REPLY rest on the device answering in time.
OPERATIONS = [
    ("unopened reset", "InvalidOperationException: COM1 is not open: call "
                       "Open() first"),
    ("unopened ping", "InvalidOperationException: COM1 is not open: call "
                      "Open() first"),
    ("unopened read", "InvalidOperationException: COM1 is not open: call "
                      "Open() first"),
    ("open", "done"),
    ("library", None),  # the library under test, filled in below
    ("ping", "True"),
    ("preset 0x12345678", "done"),
    ("read", str(0x345678)),  # the device keeps 24 bits
    ("preset -2", "done"),
    ("read negative", "-2"),
    ("reset", "done"),
    ("read after reset", "0"),
    ("compare 1500", "done"),
    ("multiplier 4", "done"),
    ("multiplier 3", "ArgumentOutOfRangeException: multiplier 3 is not one "
                     "of 0, 1, 2, 4"),
    ("index on", "True"),
    ("index off", "True"),
    ("initialize", "done"),
    ("baud 300", "ArgumentOutOfRangeException: speed 300 is not one of "
                 + ", ".join(str(speed) for speed, _ in SPEEDS)),
    ("baud 19200", "done"),
    ("ping at 19200", "True"),
    ("local baud 9600", "done"),
    ("ping at 9600, device at 19200", "False"),
    # The count (0) is below the compare value (1500): CTS is off, as it
    # was before the first call.
    ("passed compare", "unchanged"),
    ("open again", "InvalidOperationException: COM1 is already open"),
    ("open from another object", "PelcorException: COM1 would not open: it "
                                 "is missing, in use, or not a serial port"),
    ("closed in the library", "0"),
    ("refused reset", "PelcorException: ResetCounter on COM1 was refused (is "
                      "the port open?)"),
    # The library's code for a port that is not open, EBADF, as the error.
    ("refused passed compare", f"error {errno.EBADF}"),
    ("refused result", "SetCompare 1"),
    ("close", "done"),
    ("closed compare", "InvalidOperationException: COM1 is not open: call "
                       "Open() first"),
    ("closed read", "InvalidOperationException: COM1 is not open: call "
                    "Open() first"),
    ("port 5", "ArgumentOutOfRangeException: port number 5 is not 1 to 4"),
    ("open /dev/null", "PelcorException: COM1 would not open: it is missing, "
                       "in use, or not a serial port"),
]
# The operation whose start opens each judged span (itself when None): the
# device learns of the PC side's new speed when its thread next runs, so
# the ping at 19200 rests on the speed change's timing too.
REPLY = {"ping": None, "read": None, "read negative": None,
         "read after reset": None, "index on": None, "index off": None,
         "ping at 19200": "baud 19200",
         "ping at 9600, device at 19200": None}

# Every frame that the library sent, in order, as the device received them;
# the refused calls sent nothing.
FRAMES = ["41",
          "66 04", "66 01", "44 78", "44 56", "44 34", "66 08", "01",
          "66 04", "66 01", "44 FE", "44 FF", "44 FF", "66 08", "01",
          "66 04", "01",
          "66 01", "44 DC", "44 05", "44 00",
          "66 C3", "88", "99", "22 05 0D 0C 0B 0A",
          f"77 {code_of(19200):02X}", "41", "41"]
# Frames whose meaning rests on no timing, as the device decoded them.
DECODED = [r"44 34  load byte 2 = 0x34, LoadRegister 0x345678 = 3430008",
           r"66 08  transfer to count -> 3430008",
           r"44 00  load byte 2 = 0x00, LoadRegister 0x0005DC = 1500",
           r"66 C3  multiplier 4  -> 06",
           r"22 05 0D 0C 0B 0A  setup byte 0x05, value 168496141",
           re.escape(harness.speed_frame(19200, was=OPENING_SPEED))]


def build_with_kit(case, tmp, program):
    """Compiles tests/cli/csharp/PROGRAM.cs with the kit into TMP; gives the
    .exe."""
    exe = os.path.join(tmp, program + ".exe")
    build = subprocess.run(
        [tool("mcs", NEEDS_MONO), "-warnaserror+", f"-out:{exe}",
         os.path.join(KIT, "PelcorNative.cs"), os.path.join(KIT, "Pelcor.cs"),
         os.path.join(HERE, "csharp", program + ".cs")],
        text=True, capture_output=True, timeout=120)
    case.assertEqual(build.returncode, 0, build.stdout + build.stderr)
    # Mono's map from "Pelcor" to libpelcor.so.2, as a user copies it.
    shutil.copy(os.path.join(KIT, "Pelcor.dll.config"), exe + ".config")
    return exe


class KitAgainstTheSimulator(unittest.TestCase):
    def run_kit_test(self):
        """Builds KitTest.exe with the kit, runs it against a simulator;
        gives its lines, when it ran, and the simulator's trace."""
        mono = tool("mono", NEEDS_MONO)
        with tempfile.TemporaryDirectory() as tmp:
            exe = build_with_kit(self, tmp, "KitTest")
            with harness.Sim() as sim:
                self.assertEqual(sim.port, "PELCOR_COM1")
                self.assertIn("LD_PRELOAD", sim.exports,
                              "pelcor sim gave no line library")
                env = sim.env()
                env["LD_LIBRARY_PATH"] = os.path.dirname(LIBRARY)
                launched = time.monotonic()
                p = subprocess.run([mono, exe, "1"], env=env, text=True,
                                   capture_output=True, timeout=120)
                ended = time.monotonic()
                _, trace = sim.stop()
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        lines = re.findall(r"^(.+?)=(.*) @(\d+\.\d+) (\d+\.\d+)$", p.stdout,
                           re.M)
        self.assertEqual([name for name, *_ in lines],
                         [name for name, _ in OPERATIONS], p.stdout)
        spans = {name: (float(a), float(b)) for name, _, a, b in lines}
        # Mono's Stopwatch and Python's monotonic clock are the same clock.
        for name, (start, end) in spans.items():
            self.assertTrue(launched <= start <= end <= ended,
                            f"{name}: {start}..{end} not within the run "
                            f"{launched}..{ended}")
        return {name: result for name, result, *_ in lines}, spans, trace

    def test_every_operation_in_turn_then_the_refusals(self):
        got, spans, trace = self.run_kit_test()
        for name, want in OPERATIONS:
            if name == "library":
                want = os.path.realpath(LIBRARY)
            if name in REPLY:
                start = spans[REPLY[name] or name][0]
                if harness.STALLS.in_time(got[name] == want, start,
                                          spans[name][1], name):
                    continue
            self.assertEqual(got[name], want, name)
        harness.assert_frames(self, trace, FRAMES, DECODED)


def load_frames(value):
    """The frames of a load of the low 24 bits of `value`, least significant
    byte first."""
    return ["66 01"] + [f"44 {(value >> (8 * n)) & 0xFF:02X}"
                        for n in range(3)]


def preset_count(value):
    """The count that a preset of `value` leaves: its low 24 bits, signed."""
    return ((value & 0xFFFFFF) ^ 0x800000) - 0x800000


# What each of TasksTest's calls sends its device, given the value it sent;
# what it must give, given the count that the port's last preset left; and
# whether that rests on the device answering in time.
TASK_CALLS = {
    "preset": lambda value, count: (["66 04", *load_frames(value), "66 08"],
                                    "done", False),
    "compare": lambda value, count: (load_frames(value), "done", False),
    "read": lambda value, count: (["01"], str(count), True),
    "ping": lambda value, count: (["41"], "True", True),
}

# One of TasksTest's lines.
TASK_LINE = re.compile(r"^COM(\d) (\w+)(?: (-?\d+))?=(.*) "
                       r"@(\d+\.\d+) (\d+\.\d+)$", re.M)
TaskCall = collections.namedtuple("TaskCall",
                                  "port call value result start end")


class KitFromFourTasks(unittest.TestCase):
    """The library serves calls from several threads one at a time, so a
    PelcorPort on each of four ports may be used from its own task."""

    CALLING_FOR = "2"  # seconds

    def run_tasks_test(self):
        """Builds TasksTest.exe with the kit, runs it against four
        simulators; gives the calls made before the tasks, the tasks'
        calls, and each simulator's trace."""
        mono = tool("mono", NEEDS_MONO)
        with tempfile.TemporaryDirectory() as tmp, \
                contextlib.ExitStack() as stack:
            exe = build_with_kit(self, tmp, "TasksTest")
            sims = [stack.enter_context(harness.Sim("--port", str(n)))
                    for n in range(1, 5)]
            env = harness.clean_env()
            for sim in sims:
                env.update(sim.exports)
            env["PELCOR_SIM_LINES"] = ":".join(
                sim.exports["PELCOR_SIM_LINES"] for sim in sims)
            env["LD_LIBRARY_PATH"] = os.path.dirname(LIBRARY)
            launched = time.monotonic()
            p = subprocess.run([mono, exe, self.CALLING_FOR], env=env,
                               text=True, capture_output=True, timeout=120)
            ended = time.monotonic()
            traces = [sim.stop()[1] for sim in sims]
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        parts = p.stdout.split("\ntasks\n")
        self.assertEqual(len(parts), 2, p.stdout)
        before, tasks = [[TaskCall(int(n), call, int(value) if value else None,
                                   result, float(start), float(end))
                          for n, call, value, result, start, end
                          in TASK_LINE.findall(part)] for part in parts]
        self.assertEqual(len(before) + 1 + len(tasks),
                         len(p.stdout.splitlines()), p.stdout)
        # Mono's Stopwatch and Python's monotonic clock are the same clock.
        for c in before + tasks:
            self.assertTrue(launched <= c.start <= c.end <= ended, c)
        return before, tasks, traces

    def test_every_result_and_frame_is_its_own_ports(self):
        before, tasks, traces = self.run_tasks_test()
        # The four tasks called at the same time: each began before any
        # ended.
        began = {c.port: c.start for c in reversed(tasks)}
        ended = {c.port: c.end for c in tasks}
        self.assertEqual(sorted(began), [1, 2, 3, 4])
        self.assertLess(max(began.values()), min(ended.values()))

        made = collections.Counter()
        sent = collections.defaultdict(list)
        wrong = collections.defaultdict(list)
        count = collections.Counter()  # each device's; 0 from power-up
        for c in before + tasks:
            made[c.port] += 1
            frames, want, on_reply = TASK_CALLS[c.call](c.value, count[c.port])
            sent[c.port] += frames
            if c.call == "preset":
                count[c.port] = preset_count(c.value)
            what = " ".join(str(w) for w in [f"COM{c.port}", c.call, c.value]
                            if w is not None)
            right = c.result == want
            if on_reply:
                right = harness.STALLS.in_time(right, c.start, c.end, what)
            if not right:
                wrong[c.port].append(f"{what} gave {c.result}, not {want}")
        for n, trace in enumerate(traces, 1):
            with self.subTest(port=f"COM{n}", judged="results"):
                self.assertEqual(len(wrong[n]), 0,
                                 f"{len(wrong[n])} of {made[n]} results "
                                 "wrong: " + "; ".join(wrong[n][:4]))
            # Frames are never excused: the device took in exactly the whole
            # frames sent to it, in order, and nothing else.
            with self.subTest(port=f"COM{n}", judged="frames"):
                self.assertEqual([f.split("  ")[0]
                                  for f in harness.frames(trace)], sent[n])


if __name__ == "__main__":
    if sys.argv[1:] == ["Declarations"]:
        unittest.main(verbosity=2)
    harness.PELCOR = sys.argv.pop(1)
    LIBRARY = sys.argv.pop(1)
    if len(sys.argv) == 1:
        sys.argv += ["KitAgainstTheSimulator", "KitFromFourTasks"]
    harness.main_with_stall_watch()
