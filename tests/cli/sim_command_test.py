"""`pelcor sim -- COMMAND` and the simulated line as hosts meet it: the
command runs with COMn on the device and its modem lines, its exit status
passes through; one PELCOR_SIM_LINES serves several sims; a line left by a
killed sim is never used; and each message about a pseudo-terminal without
its line says which line is missing and how to get it (the commands, doctor,
the C example).

The host here is a small Python program that asks the kernel (or the
preloaded line library) for the modem lines, so no device timing is judged
but the C example's.

Run: sim_command_test.py PELCOR CC
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import harness  # noqa: E402
from harness import CliCase, Sim, clean_env  # noqa: E402

CC = ""
LINE_VARS = ["LD_PRELOAD", "PELCOR_SIM_LINES"]

# A host that reads the modem lines of each port it is given (a path, or a
# PELCOR_COMn variable's name) and says CTS on, off, or the error.
PROBE = r"""
import fcntl, os, struct, sys, termios
for name in sys.argv[1:]:
    path = os.environ.get(name, name)
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    try:
        lines = struct.unpack("i", fcntl.ioctl(fd, termios.TIOCMGET, b"\0" * 4))[0]
        print(name, "CTS", "on" if lines & termios.TIOCM_CTS else "off")
    except OSError as e:
        print(name, "error", e.errno)
    os.close(fd)
"""
# A host that prints the variables that point it at the device.
SHOW_VARS = ("import os; [print(n + '=' + os.environ.get(n, '')) for n in "
             "['PELCOR_COM1', 'PELCOR_COM3', 'PELCOR_SIM_LINES', "
             "'LD_PRELOAD']]")


def bare_env(**extra):
    """An environment with neither a port nor the line."""
    env = clean_env()
    for name in LINE_VARS:
        env.pop(name, None)
    env.update(extra)
    return env


def sim_with(args, env=None, timeout=60):
    """Runs `pelcor sim ARGS`; its status, standard output and error."""
    p = subprocess.run([harness.PELCOR, "sim", *args], env=env or bare_env(),
                       text=True, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def probe(*names):
    return [sys.executable, "-c", PROBE, *names]


def line_folder():
    return os.path.join(os.environ.get("TMPDIR") or "/tmp",
                        f"pelcor-lines-{os.geteuid()}")


class WithACommand(CliCase):
    def test_the_command_sees_cts_and_the_trace_stays_apart(self):
        with tempfile.TemporaryDirectory() as tmp:
            trace = os.path.join(tmp, "trace")
            rc, out, err = sim_with(["--trace", trace, "--",
                                     *probe("PELCOR_COM1")])
            self.assertEqual(rc, 0, out + err)
            self.assertEqual(out, "PELCOR_COM1 CTS on\n", err)
            self.assertRegex(
                err, r"^pelcor sim: a simulated counter device on "
                     r"(/dev/pts/\d+), as COM1 for `\S+ -c .*`; its trace "
                     rf"goes to {re.escape(trace)}\.\n"
                     r"pelcor sim: `.*` exited with status 0; stopped after "
                     r"0 frames; /dev/pts/\d+ is gone\.\n$")
            with open(trace, encoding="utf-8") as f:
                self.assertRegex(f.read(), r"^Device: 9600 bit/s, .*\n.*\n"
                                           r"Each frame received: .* The "
                                           r"command's end ends\.\n")

    def test_the_variables_point_the_command_at_the_device(self):
        listed = "/nowhere/other.line"
        # A library preloaded already, to be kept first: glibc's empty
        # libpthread, which (unlike libm) may stand before a sanitized
        # build's line library without upsetting its runtime.
        rc, out, err = sim_with(
            ["--port", "3", "--", sys.executable, "-c", SHOW_VARS],
            env=bare_env(LD_PRELOAD="libpthread.so.0",
                         PELCOR_SIM_LINES=listed))
        self.assertEqual(rc, 0, out + err)
        path = re.search(r"device on (/dev/pts/\d+), as COM3", err).group(1)
        self.assertRegex(
            out, "^PELCOR_COM1=\n"
                 f"PELCOR_COM3={path}\n"
                 f"PELCOR_SIM_LINES={listed}:{re.escape(line_folder())}\n"
                 r"LD_PRELOAD=libpthread\.so\.0:/\S+/libpelcor_simline\.so\n$")

    def test_the_exit_status_is_the_commands(self):
        for script, status, said in [
                ("exit 3", 3, "exited with status 3"),
                ("kill -TERM $$", 128 + signal.SIGTERM,
                 r"was killed by signal 15 \(.*\): status 143"),
                ("kill -KILL $$", 128 + signal.SIGKILL,
                 r"was killed by signal 9 \(.*\): status 137")]:
            with self.subTest(script):
                rc, out, err = sim_with(["--", "sh", "-c", script])
                self.assertEqual(rc, status, out + err)
                self.assertRegex(err, rf"\npelcor sim: `sh -c .*` {said}; "
                                      r"stopped after 0 frames")

    def test_a_command_that_cannot_start(self):
        with tempfile.TemporaryDirectory() as tmp:
            plain = os.path.join(tmp, "plain")
            with open(plain, "w", encoding="utf-8") as f:
                f.write("not a program\n")
            for command, status, said in [
                    ("pelcor-no-such-command", 127,
                     r"No such file or directory \(not found: check its name "
                     r"and PATH\)"),
                    (plain, 126, "Permission denied")]:
                with self.subTest(command):
                    rc, out, err = sim_with(["--", command])
                    self.assertEqual(rc, status, out + err)
                    self.assertRegex(err, rf"\npelcor sim: cannot run "
                                          rf"`{re.escape(command)}`: {said}; "
                                          r"the device stops\.\n$")

    def test_a_sigterm_to_the_sim_reaches_the_command(self):
        p = subprocess.Popen([harness.PELCOR, "sim", "--", "sleep", "30"],
                             env=bare_env(), text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertRegex(p.stderr.readline(), r"as COM1 for `sleep 30`")
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 128 + signal.SIGTERM, err)

    def test_for_goes_with_no_command(self):
        rc, out, err = sim_with(["--for", "1", "--", "true"])
        self.assertEqual(rc, 2, out + err)
        self.assertRegex(err, r"--for excludes command|command excludes --for")


class SeveralSims(CliCase):
    def test_each_sims_lines_pasted_in_turn_serve_both(self):
        with Sim() as first, Sim("--port", "2") as second:
            env = bare_env()
            env.update(first.exports)   # as a shell takes the first paste,
            env.update(second.exports)  # then the second over it
            self.assertEqual(first.exports["PELCOR_SIM_LINES"],
                             second.exports["PELCOR_SIM_LINES"])
            p = subprocess.run(probe("PELCOR_COM1", "PELCOR_COM2"), env=env,
                               text=True, capture_output=True, timeout=30)
            self.assertEqual(p.stdout, "PELCOR_COM1 CTS on\n"
                                       "PELCOR_COM2 CTS on\n", p.stderr)

    def test_a_killed_sims_line_is_never_used_and_swept(self):
        with Sim() as live, tempfile.TemporaryDirectory() as tmp:
            # A copy of a running sim's line: its terminal's number and
            # process are live, but no sim holds the copy, as none holds the
            # file of one that was killed.
            mine = [f for f in os.listdir(line_folder())
                    if f.startswith(f"{live.proc.pid}-")
                    and f.endswith(".line")]
            self.assertEqual(len(mine), 1, mine)
            shutil.copy(os.path.join(line_folder(), mine[0]), tmp)
            env = bare_env(PELCOR_COM1=live.path, PELCOR_SIM_LINES=tmp,
                           LD_PRELOAD=live.exports["LD_PRELOAD"])
            p = subprocess.run(probe("PELCOR_COM1"), env=env, text=True,
                               capture_output=True, timeout=30)
            self.assertEqual(p.stdout, "PELCOR_COM1 error 25\n", p.stderr)
            text = doctor(env)
            self.assertRegex(text, r"\n!!  .*PELCOR_SIM_LINES lists no line "
                                   r"of it")

        killed = Sim()
        left = [f for f in os.listdir(line_folder())
                if f.startswith(f"{killed.proc.pid}-")]
        killed.stop(signal.SIGKILL)
        self.assertEqual(len(left), 2, left)  # the line and its wake socket
        self.assertTrue(all(os.path.exists(os.path.join(line_folder(), f))
                            for f in left), left)
        with Sim():
            gone = [f for f in left
                    if not os.path.exists(os.path.join(line_folder(), f))]
            self.assertEqual(gone, left)


def doctor(env):
    p = subprocess.run([harness.PELCOR, "doctor"], env=env, text=True,
                       capture_output=True, timeout=60, cwd="/")
    return p.stdout + p.stderr


class WithoutTheLine(CliCase):
    """A pseudo-terminal met without its simulated line."""

    def test_messages_name_the_line_and_how_to_get_it(self):
        with Sim() as sim:
            p = re.escape(sim.path)
            folder = re.escape(line_folder())
            lacks = (rf"{p} is the pseudo-terminal of `pelcor sim` \(process "
                     rf"{sim.proc.pid}\), but this process lacks its "
                     r"simulated line, which carries the modem lines \(CTS: "
                     r"the compare output\): ")
            how = (r"\. Run the host as `pelcor sim -- COMMAND` \(a shell: "
                   r"`pelcor sim -- bash`\), which starts a simulated device "
                   r"and gives COMMAND its line; or paste the sim's second "
                   rf"export line: export PELCOR_SIM_LINES={folder} "
                   r"LD_PRELOAD=/\S+/libpelcor_simline\.so")
            for name, drop, why in [
                    ("neither", LINE_VARS, "neither PELCOR_SIM_LINES nor "
                                           "LD_PRELOAD is set"),
                    ("no preload", ["LD_PRELOAD"],
                     "LD_PRELOAD does not load the line library")]:
                with self.subTest(name):
                    env = sim.env()
                    for var in drop:
                        env.pop(var, None)
                    _, text = harness.run(["watch-compare", "--for", "0.3"],
                                          env)
                    self.assertRegex(text, r"PassedCompare\(1\) = 25: .*"
                                           + lacks + why + how)
                    self.assertRegex(doctor(env),
                                     r"\n!!  PassedCompare will fail here "
                                     r"with the system's error 25 \(ENOTTY\): "
                                     + lacks + why + how + "\n")
            # With the line, nothing is amiss.
            self.assertNotIn("!!", doctor(sim.env()))

    def test_a_pseudo_terminal_that_no_sim_serves(self):
        master, slave = os.openpty()
        try:
            path = os.ttyname(slave)
            text = doctor(bare_env(PELCOR_COM1=path))
            self.assertRegex(
                text, rf"\n!!  PassedCompare will fail here .*: "
                      rf"{re.escape(path)} is a pseudo-terminal, which has "
                      r"no modem lines: CTS \(the compare output\) comes only "
                      r"with `pelcor sim`'s simulated line, and no running "
                      r"sim serves this one\. Run the host as `pelcor sim -- "
                      r"COMMAND`")
        finally:
            os.close(slave)
            os.close(master)

    def test_the_c_example_says_so_and_runs_in_one_step(self):
        with tempfile.TemporaryDirectory() as tmp:
            exe = os.path.join(tmp, "first_steps")
            lib = os.path.dirname(harness.PELCOR)
            subprocess.run([CC, "-std=c99", "-Wall", "-Werror",
                            os.path.join(ROOT, "examples", "c",
                                         "first_steps.c"),
                            "-I" + os.path.join(ROOT, "include"),
                            "-L" + lib, "-lpelcor", "-o", exe], check=True,
                           timeout=120)
            with Sim() as sim:
                env = sim.env()
                env["LD_LIBRARY_PATH"] = lib
                for var in LINE_VARS:
                    env.pop(var, None)
                start = time.monotonic()
                p = subprocess.run([exe], env=env, text=True,
                                   capture_output=True, timeout=60)
                end = time.monotonic()
            # The call before it waits for the device's answer: when it
            # gave none, only a stall excuses it.
            said = re.search(r"^PassedCompare.*\n(.*\n)?", p.stdout, re.M)
            if said or not harness.STALLS.in_time(False, start, end,
                                                  "C example: " + p.stdout):
                self.assertRegex(
                    p.stdout,
                    r"\nPassedCompare\(1\) = 25: .*system error 25\)\n"
                    r"  25 is ENOTTY: .*run this program as `pelcor sim -- "
                    rf"{re.escape(exe)}`, or paste both export lines")
            start = time.monotonic()
            rc, out, err = sim_with(["--", exe],
                                    env=bare_env(LD_LIBRARY_PATH=lib))
            end = time.monotonic()
            if "PassedCompare" in out or not harness.STALLS.in_time(
                    False, start, end, "one step: " + out):
                self.assertRegex(out, r"\nPassedCompare\(1\) = 1: ", err)
                self.assertEqual(rc, 0, out + err)


if __name__ == "__main__":
    harness.PELCOR, CC = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    harness.main_with_stall_watch(bound_s=240)
