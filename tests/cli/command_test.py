"""The pelcor command, run as a user runs it, against `pelcor sim`.

Each case starts its own simulated device (`pelcor sim`, a separate process
on a new pseudo-terminal), points PELCOR_COMn at it, runs pelcor
subcommands, and checks their exit status and text and the frames in the
simulator's trace. Run: command_test.py PELCOR [TestClass ...].
"""

import contextlib
import fcntl
import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
import harness  # noqa: E402
from harness import (COM_VARS, CliCase, Sim, clean_env, frames,  # noqa: E402
                     run, speed_frame)
from line_oracle import OPENING_SPEED, SPEEDS, code_of  # noqa: E402

NO_ANSWER = r"no answer from the device on COM1 \(Ping\(1\) = 0\)"
# The device's speeds as the command lists them: "1200, 2400, ... and 115200".
SPEED_LIST = (", ".join(str(speed) for speed, _ in SPEEDS[:-1])
              + f" and {SPEEDS[-1][0]}")


def speed_command(speed, was):
    """The trace's line of a speed command to `speed` that the device took
    at `was` bit/s, and answered at that speed."""
    return f"{speed_frame(speed, was)}  -> 06 at {was} bit/s"


# --- Main paths: each row one simulator, its commands in turn, then frames
# that its trace must show, in order. ---------------------------------------

MAIN_PATHS = [
    ("ping", [], [
        (["ping"], 0, r"Ping\(1\) = 1: the device on COM1 answered"),
    ], [rf"41  ping  -> 34 at {OPENING_SPEED} bit/s"]),
    ("preset then read, decimal and hex", [], [
        (["preset", "0x12C"], 0, r"SetPosition\(1, 300\) = 0: the count on COM1"
                                 r" is preset to 300 .*; the compare value is "
                                 r"now the same"),
        (["read"], 0, r"ReadPosition\(1\) = 300: the count on COM1"),
        (["preset", "010"], 0, r"SetPosition\(1, 10\) = 0"),
        (["preset", "-5"], 0, r"SetPosition\(1, -5\) = 0"),
        (["read"], 0, r"ReadPosition\(1\) = -5:"),
        (["preset", "0x12345678"], 0, r"low 24 bits only: 0x345678"),
    ], [r"66 04  clear count", r"66 01  start load", r"44 2C  load byte 0",
        r"44 01  load byte 1", r"44 00  load byte 2",
        r"66 08  transfer to count -> 300",
        r"01  read count -> 300  -> 2C 01 00 00"]),
    ("reset", [], [
        (["preset", "7"], 0, r"= 0"),
        (["reset"], 0, r"ResetCounter\(1\) = 0: clear-count sent"),
        (["read"], 0, r"ReadPosition\(1\) = 0:"),
    ], [r"66 08  transfer to count -> 7", r"66 04  clear count",
        r"01  read count -> 0"]),
    ("compare", [], [
        (["compare", "0x10"], 0, r"SetCompare\(1, 16\) = 0: the compare value"
                                 r" on COM1 is 16"),
    ], [r"44 00  load byte 2 = 0x00, LoadRegister 0x000010 = 16"]),
    ("multiplier", [], [
        (["multiplier", "4"], 0, r"SetMultiplier\(1, 4\) = 0: the device on "
                                 r"COM1 counts each encoder edge 4 times"),
        (["multiplier", "0"], 0, r"it stops counting"),
    ], [r"66 C3  multiplier 4  -> 06", r"66 C0  multiplier 0  -> 06"]),
    ("index on and off", [], [
        (["index", "on"], 0, r"EnableIndex\(1\) = 0: the index input of the "
                             r"device on COM1 is enabled"),
        (["index", "off"], 0, r"DisableIndex\(1\) = 0: .* disabled"),
    ], [r"88  index on  -> 45", r"99  index off  -> 44"]),
    ("setup", [], [
        (["setup", "0x05", "0x0A0B0C0D"], 0,
         r"Initialize\(1, 0x05, 0x0A0B0C0D\) = 0: set-up command sent"),
    ], [r"22 05 0D 0C 0B 0A  setup byte 0x05, value 168496141  -> 06"]),
    ("baud on both ends, then back", [], [
        (["baud", "19200"], 0, r"ChangeBaud\(1, 19200\) = 0: the device on "
                               r"COM1 now runs at 19200 bit/s and answers"),
        (["ping"], 1, NO_ANSWER + r".*`pelcor scan --port 1` finds it"),
        (["ping", "--speed", "19200"], 0, r"Ping\(1\) = 1"),
        (["baud", str(OPENING_SPEED), "--speed", "19200"], 0,
         rf"now runs at {OPENING_SPEED} bit/s"),
        (["ping"], 0, r"Ping\(1\) = 1"),
    ], [re.escape(speed_command(19200, was=OPENING_SPEED)),
        r"41  ping  -> 34 at 19200 bit/s",
        rf"41  lost: sent at {OPENING_SPEED} bit/s, device at 19200 bit/s",
        re.escape(speed_command(OPENING_SPEED, was=19200)),
        rf"41  ping  -> 34 at {OPENING_SPEED} bit/s"]),
    ("baud on the PC side alone", [], [
        (["baud", "--local", "19200"], 0,
         r"ChangeLocalBaudRate\(1, 19200\) = 0: the PC side of COM1 runs at "
         r"19200 bit/s until the port closes; the device keeps its speed"),
    ], [rf"41  ping  -> 34 at {OPENING_SPEED} bit/s"]),
    ("another port", ["--port", "3"], [
        (["ping", "--port", "3"], 0, r"Ping\(3\) = 1: the device on COM3"),
    ], [r"41  ping"]),
]


def check_main_paths(case, *where):
    """Runs each row of MAIN_PATHS against its own `pelcor sim WHERE ...`
    and judges its steps and its frames; `case` is the CliCase."""
    for name, sim_args, steps, want_frames in MAIN_PATHS:
        with case.subTest(name), Sim(*where, *sim_args) as sim:
            # Every step pings first: its outcome rests on the device.
            all_right = True
            for args, status, pattern in steps:
                with case.subTest(args=args):
                    all_right &= case.check_answer(run(args, sim.env()),
                                                   status, pattern)
            rc, trace = sim.stop()
            case.assertEqual(rc, 0, trace)
            if not all_right:
                # A command that got no answer in time sent no more, so its
                # frames are not on the line to be judged.
                continue
            # Each wanted frame appears, in order.
            got = frames(trace)
            at = 0
            for want in want_frames:
                while at < len(got) and not re.search(want, got[at]):
                    at += 1
                case.assertLess(at, len(got),
                                f"no frame /{want}/ in order in:\n"
                                + "\n".join(got))


class MainPaths(CliCase):
    def test_each_subcommand_against_the_simulator(self):
        check_main_paths(self)


# --- Error paths --------------------------------------------------------------

DEVICE_COMMANDS = [["ping"], ["read"], ["read", "--watch"], ["reset"],
                   ["preset", "1"], ["compare", "1"], ["multiplier", "1"],
                   ["index", "on"], ["baud", str(OPENING_SPEED)],
                   ["baud", "--local", str(OPENING_SPEED)],
                   ["setup", "1", "2"], ["watch-compare"]]


class ErrorPaths(CliCase):
    def test_no_device_at_the_path(self):
        env = clean_env(PELCOR_COM1="/nonexistent/tty")
        for args in DEVICE_COMMANDS:
            with self.subTest(args=args):
                self.check(run(args, env), 3,
                           r"InitComm\(1\) = 1: COM1 would not open\. "
                           r"/nonexistent/tty \(from PELCOR_COM1\): No such "
                           r"file or directory\. Check the path in PELCOR_COM1")

    def test_a_path_that_is_not_a_serial_port(self):
        self.check(run(["ping"], clean_env(PELCOR_COM1="/dev/null")), 3,
                   r"InitComm\(1\) = 1: COM1 would not open\. "
                   r"/dev/null \(from PELCOR_COM1\) is not a serial port")

    def test_a_port_that_another_program_holds(self):
        # This process holds the simulator's port, with the library's lock:
        # refused before the library is asked, unless --force, and then the
        # library finds the lock.
        with Sim() as sim:
            fd = os.open(sim.path, os.O_RDWR | os.O_NOCTTY)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
                self.check(run(["ping"], sim.env()), 3,
                           rf"^COM1: .* is open in {os.getpid()} \(python3\): "
                           r"it is another program's terminal or port")
                self.check(run(["ping", "--force"], sim.env()), 3,
                           r"InitComm\(1\) = 1: .* is locked by another "
                           r"program")
            finally:
                os.close(fd)

    def test_misbehaving_devices(self):
        cases = [
            (["--silent"], ["ping"], NO_ANSWER),
            (["--silent"], ["read"], NO_ANSWER),
            (["--silent"], ["preset", "5"], NO_ANSWER),
            # Without the ping before it, the read still proves its count.
            (["--silent"], ["read", "--no-ping"],
             r"ReadPosition\(1\) = 0 is not the device's count: " + NO_ANSWER),
            (["--silent"], ["index", "on", "--no-ping"],
             r"EnableIndex\(1\) = 1: the device on COM1 did not confirm"),
            (["--echo"], ["ping"], NO_ANSWER),
            (["--echo"], ["index", "off", "--no-ping"],
             r"DisableIndex\(1\) = 1: the device on COM1 did not confirm"),
            (["--short", "0"], ["ping"], NO_ANSWER),
            (["--late", "40"], ["ping"], NO_ANSWER),
            (["--chatter"], ["ping"], NO_ANSWER),
        ]
        for sim_args, args, pattern in cases:
            with self.subTest(sim=sim_args, args=args), Sim(*sim_args) as sim:
                # A stalled device thread leaves the line quiet, so even
                # chatter can let a ping through and be answered.
                self.check_answer(run(args, sim.env()), 1, pattern)

    def test_refused_values_name_the_accepted_ones(self):
        cases = [
            (["multiplier", "3"],
             r"SetMultiplier\(1, 3\) = 1: multiplier 3 refused, nothing sent; "
             r"the multipliers are 0, 1, 2 and 4"),
            (["baud", "300"],
             r"ChangeBaud\(1, 300\) = 1: 300 bit/s refused, nothing sent; the "
             rf"speeds are {SPEED_LIST} bit/s"),
        ]
        for args, pattern in cases:
            with self.subTest(args=args), Sim() as sim:
                self.check(run(args, sim.env()), 1, pattern)
                rc, trace = sim.stop()
                self.assertEqual([f.split("  ")[1] for f in frames(trace)],
                                 ["ping"], trace)


class Scan(CliCase):
    NOWHERE = {var: f"/nonexistent/tty{n}" for n, var in enumerate(COM_VARS)}

    def test_finds_a_device_at_its_speed_and_leaves_it_there(self):
        with Sim() as sim:
            if not self.check_answer(run(["baud", "19200"], sim.env()), 0,
                                     r"now runs at 19200 bit/s"):
                return  # a stall: the device's speed is not known
            env = sim.env()
            env.update((var, self.NOWHERE[var]) for var in COM_VARS[1:])
            found = self.check_answer(
                run(["scan"], env), 0,
                r"COM1: a device answers at 19200 bit/s \(give later commands "
                r"--speed 19200\)\n"
                r"COM2: would not open: /nonexistent/tty1 \(from PELCOR_COM2\)"
                r": No such file or directory\..*\n"
                r"COM3: would not open: .*\n"
                r"COM4: would not open: .*\n"
                r"scanned 4 ports: 1 with a device, 0 silent, 3 would not "
                r"open")
            found &= self.check_answer(run(["ping", "--speed", "19200"],
                                           sim.env()), 0, r"Ping\(1\) = 1")
            rc, trace = sim.stop()
            self.assertEqual(rc, 0, trace)
            if not found:
                return  # a stall: the pings on the line are not to be judged
            # `baud`'s pings on both sides of its speed command; the scan's
            # ping at the opening speed, lost, then the one at 19200 that
            # answers, and no further speed, nor a speed command of its own;
            # `ping`'s.
            got = frames(trace)
            self.assertEqual([f for f in got if f.startswith("77")], [
                speed_command(19200, was=OPENING_SPEED)], trace)
            self.assertEqual([f for f in got if f.startswith("41")], [
                f"41  ping  -> 34 at {OPENING_SPEED} bit/s",
                "41  ping  -> 34 at 19200 bit/s",
                f"41  lost: sent at {OPENING_SPEED} bit/s, device at 19200 "
                "bit/s",
                "41  ping  -> 34 at 19200 bit/s",
                "41  ping  -> 34 at 19200 bit/s"], trace)

    def test_silent_ports_try_every_speed_quickly(self):
        with Sim("--silent") as sim:
            self.check(run(["scan", "--port", "1"], sim.env()), 1,
                       r"^COM1: no answer at any of the eight speeds\n"
                       r"scanned 1 port: 0 with a device, 1 silent, 0 would "
                       r"not open\n$")
            # An upper bound on real time: a stall during the scan excuses it.
            span = harness.LAST_SPAN
            took = span[1] - span[0]
            self.assertTrue(harness.STALLS.in_time(took < 2.0, *span, "scan"),
                            f"the scan took {took:.2f} s")
            _, trace = sim.stop()
            self.assertEqual(len(re.findall(r"^\s+[\d.]+  41 ", trace, re.M)),
                             len(SPEEDS), trace)
        with contextlib.ExitStack() as stack:
            sims = [stack.enter_context(Sim("--silent", "--port", str(n)))
                    for n in range(1, 5)]
            env = clean_env()
            for sim in sims:
                env.update(sim.exports)
            env["PELCOR_SIM_LINES"] = ":".join(
                sim.exports["PELCOR_SIM_LINES"] for sim in sims)
            self.check(run(["scan"], env), 1,
                       "".join(f"COM{n}: no answer at any of the eight "
                               r"speeds\n" for n in range(1, 5))
                       + r"scanned 4 ports: 0 with a device, 4 silent, 0 "
                         r"would not open")
            # An upper bound on real time: a stall during the scan excuses it.
            span = harness.LAST_SPAN
            took = span[1] - span[0]
            self.assertTrue(harness.STALLS.in_time(took < 2.0, *span, "scan"),
                            f"the scan took {took:.2f} s")

    def test_no_port_opens(self):
        self.check(run(["scan"], clean_env(**self.NOWHERE)), 3,
                   r"COM4: would not open: /nonexistent/tty3 .*\n"
                   r"scanned 4 ports: 0 with a device, 0 silent, 4 would not "
                   r"open")


class Arguments(CliCase):
    def test_bad_command_lines(self):
        cases = [
            ([], r"give a subcommand: ping, read, .*, serve\.\n"
                 r"`pelcor --help` says what each does"),
            (["frobnicate"], r"'frobnicate' is not a subcommand\. They are: "
                             r"ping, read, "),
            (["raed"], r"'raed' is not a subcommand \(did you mean read\?\)"),
            (["--bogus"], r"--bogus is not an option of pelcor itself; "
                          r"options go after the subcommand"),
            (["multiplier", "abc"], r"N: 'abc' is not a number"),
            (["preset"], r"VALUE is required"),
            (["preset", "0x"], r"'0x' is not a number"),
            (["preset", "0x100000000"], r"0x100000000 is not in"),
            (["ping", "--port", "5"], r"--port: Value 5 not in range 1 to 4"),
            (["ping", "--speed", "300"], rf"--speed 300: the device runs at "
                                         rf"{SPEEDS[0][0]}, .* and "
                                         rf"{SPEEDS[-1][0]} bit/s"),
            (["index", "maybe"], r"maybe not in \{on,off\}"),
            (["setup", "256", "0"], r"BYTE: 256 is not in 0 to 255"),
            (["read", "--bogus"], r"--bogus"),
            (["ping", "--no-ping"], r"--no-ping"),
            (["sim", "--short", "9"], r"--short: Value 9 not in range"),
            (["scan", "--port", "0"], r"--port: Value 0 not in range"),
        ]
        for args, pattern in cases:
            with self.subTest(args=args):
                self.check(run(args), 2, pattern)

    def test_version(self):
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                            "..")
        with open(os.path.join(root, "CMakeLists.txt")) as f:
            version = re.search(r"project\(Pelcor VERSION ([0-9.]+)",
                                f.read()).group(1)
        self.check(run(["--version"]), 0, rf"^pelcor {re.escape(version)}$")

    def test_each_help_lists_the_statuses_its_subcommand_gives(self):
        # Which statuses each subcommand's help names: 1 only where the
        # device or a value can fail it, 3 only where a port is opened, 130
        # only where it runs until stopped.
        cases = [
            (["ping"], "0 the device answered, 1 no answer, 2 a bad command "
                       "line, 3 the port would not open or another program "
                       "holds it."),
            (["read"], "0 done, 1 the device did not answer (with --watch: "
                       "stopped answering), 2 a bad command line, 3 the port "
                       "would not open or another program holds it, 130 --watch stopped by Ctrl-C."),
            (["preset"], "0 sent, 1 the device did not answer the Ping "
                         "before it, 2 a bad command line, 3 the port would "
                         "not open or another program holds it."),
            (["watch-compare"], "0 --for ran out, 1 the device did not "
                                "answer or stopped answering, the port hung "
                                "up, or it has no CTS, 2 a bad command line, 3 the "
                                "port would not open or another program "
                                "holds it, 130 stopped by "
                                "Ctrl-C."),
            (["sim"], "0 stopped by Ctrl-C, termination or --for, 2 a bad "
                      "command line, 3 the RFC 2217 server would not start; "
                      "with a command, COMMAND's status"),
            (["demo"], "0 done, 1 the demo went wrong (a step did not give the "
                       "result expected), 2 a bad command "
                       "line, 130 stopped by Ctrl-C."),
            (["scan"], "0 a device answered on some port, 1 none "
                       "answered, 2 a bad command line, 3 no port would open "
                       "or was skipped."),
            ([], "130 stopped by Ctrl-C"),
        ]
        for args, statuses in cases:
            with self.subTest(args=args):
                rc, text = run([*args, "--help"])
                self.assertEqual(rc, 0, text)
                found = re.findall(r"Exit status: .*", text)
                self.assertEqual(len(found), 1, text)
                self.assertIn(" ".join(statuses.split()),
                              " ".join(found[0].split()))

    def test_help_on_every_level(self):
        rc, text = run(["--help"])
        self.assertEqual(rc, 0, text)
        for sub in ["ping", "read", "reset", "preset", "compare", "multiplier",
                    "index", "baud", "setup", "watch-compare", "scan", "doctor",
                    "sim", "demo"]:
            self.assertRegex(text, rf"\n  {sub} ", sub)
            with self.subTest(sub):
                self.check(run([sub, "--help"]), 0, rf"Usage: pelcor {sub}")


class Simulator(CliCase):
    def test_ends_cleanly_on_interrupt_and_termination(self):
        for sig in [signal.SIGINT, signal.SIGTERM]:
            with self.subTest(sig=sig), Sim() as sim:
                self.assertRegex(sim.head, r"a simulated counter device on "
                                           r"/dev/pts/\d+")
                rc, tail = sim.stop(sig)
                self.assertEqual(rc, 0, tail)
                self.assertRegex(tail, r"pelcor sim: stopped after 0 frames")
                self.assertFalse(os.path.exists(sim.path), sim.path)

    def test_tells_its_settings_and_shows_the_compare_output(self):
        with Sim("--silent", "--late", "5", "--motion", "-500", "--for",
                 "0.3") as sim:
            self.assertRegex(sim.head, r"motion -500 edges/s; faults: silent "
                                       r"\(never answers\), late \(replies 5 "
                                       r"ms late\)")
            self.assertRegex(sim.head, r"Now on \(count 0 >= compare value 0\)")
            rc, tail = sim.proc.wait(timeout=10), sim.proc.stdout.read()
            self.assertEqual(rc, 0, tail)
            self.assertRegex(tail, r"compare output \(CTS\) off \(count -\d+ < "
                                   r"compare value 0\)")

    def test_hosts_with_and_without_the_line_library_take_turns(self):
        # A host that does not preload the line library logs nothing: after
        # one that did has closed the port, the device must not wait for
        # its log (that would make every answer too late).
        with Sim() as sim:
            line = sim.env()
            plain = dict(line)
            plain.pop("LD_PRELOAD", None)
            plain.pop("PELCOR_SIM_LINES", None)
            for name, env in [("line", line), ("plain", plain),
                              ("line again", line), ("plain again", plain)]:
                with self.subTest(host=name):
                    self.check_answer(run(["ping"], env), 0,
                                      r"Ping\(1\) = 1: the device on COM1 "
                                      r"answered")

    def test_stops_by_itself_with_for(self):
        sim = Sim("--for", "0.3")
        rc, tail = sim.proc.wait(timeout=10), sim.proc.stdout.read()
        self.assertEqual(rc, 0, tail)
        self.assertIn("stopped", tail)


class Demo(CliCase):
    def test_piped_demo_walks_through_every_export(self):
        p = subprocess.run(["bash", "-o", "pipefail", "-c",
                            f"'{harness.PELCOR}' demo | cat"],
                           env=clean_env(),
                           text=True, capture_output=True, timeout=120)
        # The demo marks an answer that came after the library stopped
        # waiting, and passes it; what it still finds wrong is judged.
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        out = p.stdout
        for name in ["InitComm", "Ping", "ResetCounter", "SetPosition",
                     "ReadPosition", "SetCompare", "SetMultiplier",
                     "EnableIndex", "DisableIndex", "Initialize", "ChangeBaud",
                     "ChangeLocalBaudRate", "PassedCompare", "CloseComm"]:
            self.assertRegex(out, rf"\n\s?\d+  {name}\(", name)
        self.assertRegex(out, rf"> 77 {code_of(19200):02X} +speed 19200")
        self.assertRegex(out, r"compare output turned on")
        self.assertRegex(out, r"All \d+ steps gave the results expected")
        self.assertNotIn("!!", out)
        self.assertNotIn("\r", out)


if __name__ == "__main__":
    harness.PELCOR = sys.argv.pop(1)
    harness.main_with_stall_watch()
