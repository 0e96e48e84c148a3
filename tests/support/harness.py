"""What the Python tests share: the pelcor command and its simulated device
run as a user runs them, the stall watch they are judged with, the programs
they need, and the end of a script that gathers its failures.

A test script sets PELCOR to the command under test and ends in
main_with_stall_watch() (unittest), or, when it gathers failures itself, in
finish(). Only Python's standard library: the tests run on Debian's
interpreter as it comes.
"""

import faulthandler
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

from line_oracle import code_of
from stall_watch import StallWatch

PELCOR = ""  # the pelcor command under test; each script sets it
COM_VARS = [f"PELCOR_COM{n}" for n in range(1, 5)]

STALLS = None  # the StallWatch of this run, once main_with_stall_watch() runs
LAST_SPAN = (0.0, 0.0)  # when the last run() began and ended


def clean_env(**extra):
    """This process's environment without the COMn ports, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if k not in COM_VARS}
    env.update(extra)
    return env


def run(args, env=None, timeout=30):
    """Runs `pelcor ARGS`; gives its exit status and its text, and notes
    when it ran in LAST_SPAN for the stall judgement."""
    global LAST_SPAN
    start = time.monotonic()
    p = subprocess.run([PELCOR, *args], env=env or clean_env(), text=True,
                       capture_output=True, timeout=timeout)
    LAST_SPAN = (start, time.monotonic())
    return p.returncode, p.stdout + p.stderr


class Sim:
    """`pelcor sim ARGS` until stop(); knows its port and path."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([PELCOR, "sim", *args], env=clean_env(),
                                     text=True, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.head = ""
        self.port = self.path = None
        self.exports = {}  # every variable that the export lines set
        for line in self.proc.stdout:
            self.head += line
            m = re.match(r"\s+export (.+)$", line)
            if m:
                self.exports.update(word.split("=", 1)
                                    for word in m.group(1).split())
            if "Ctrl-C ends." in line:
                break
        for name, value in self.exports.items():
            if re.fullmatch(r"PELCOR_COM\d", name):
                self.port, self.path = name, value
        assert self.path, "pelcor sim printed no export line:\n" + self.head

    def env(self):
        """A host's environment, as the export lines make it."""
        return clean_env(**self.exports)

    def stop(self, sig=signal.SIGINT):
        """Ends the simulator; gives its exit status and trace."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        rest, _ = self.proc.communicate(timeout=10)
        return self.proc.returncode, rest

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now (the system's
    choice, so tests that run side by side do not meet)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something listens on `port` (any address)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            local, state = row.split()[1], row.split()[3]
            if state == "0A" and int(local.split(":")[1], 16) == port:
                return True
    return False


class SimDevice:
    """`pelcor sim`, its trace gathered line by line as it prints it (a
    pipe left unread would stop the device once full)."""

    def __init__(self, *args):
        self.sim = Sim(*args)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.sim.proc.stdout:
            self.lines.append(line)

    def host_env(self):
        """The variables a host of the line needs (LD_PRELOAD and the line)."""
        return {k: v for k, v in self.sim.exports.items()
                if not k.startswith("PELCOR_COM")}

    def mark(self):
        return len(self.lines)

    def await_line(self, pattern, since, timeout=5.0):
        """The first trace line from `since` on that matches `pattern`; None
        when none came within `timeout` (the trace shows a frame within
        10 ms of its bytes)."""
        give_up = time.monotonic() + timeout
        while True:
            for line in self.lines[since:]:
                if re.search(pattern, line):
                    return line
            if time.monotonic() > give_up:
                return None
            time.sleep(0.01)

    def stop(self):
        if self.sim.proc.poll() is None:
            self.sim.proc.send_signal(signal.SIGINT)
        try:
            self.sim.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.sim.proc.kill()
            self.sim.proc.wait()
        self.reader.join(timeout=5)
        self.sim.proc.stdout.close()


def frames(trace):
    """The trace's frame lines, as 'bytes  meaning  -> answer'."""
    return [m.group(1) + "  " + m.group(2) for m in
            re.finditer(r"^\s+\d+\.\d{3}  ((?:[0-9A-F]{2} )*[0-9A-F]{2}) +(.*)$",
                        trace, re.M)]


def speed_frame(speed, was):
    """A speed command to `speed`, taken by a device at `was` bit/s, as
    frames() gives it without its answer: its bytes (77, then the speed's
    code) and what the device made of them."""
    code = code_of(speed)
    return f"77 {code:02X}  speed {speed} (code 0x{code:02X}), was {was}"


def assert_frames(case, trace, sent, decoded):
    """The trace's frames carry exactly the bytes `sent`, in order, and each
    pattern of `decoded` matches one of them as the device decoded it."""
    got = frames(trace)
    case.assertEqual([f.split("  ")[0] for f in got], sent, trace)
    for frame in decoded:
        case.assertTrue(any(re.match(frame, f) for f in got),
                        f"no frame /{frame}/ in:\n" + "\n".join(got))


class CliCase(unittest.TestCase):
    def check(self, result, status, pattern):
        """The last run's exit status and text, judged strictly."""
        rc, text = result
        self.assertEqual(rc, status, text)
        self.assertRegex(text, pattern)

    def check_answer(self, result, status, pattern):
        """The same, for a run whose outcome rests on the device answering
        in time; gives False when a stall excused it."""
        rc, text = result
        right = rc == status and re.search(pattern, text) is not None
        if not STALLS.in_time(right, *LAST_SPAN, text.strip()):
            self.check(result, status, pattern)
        return right


def tool(name, hint):
    """The path of the program `name`; when it is missing, a failure that
    says what to install (`hint`)."""
    path = shutil.which(name)
    if not path:
        raise AssertionError(f"{name} not found: {hint}")
    return path


def main_with_stall_watch(bound_s=None):
    """Runs the tests named on the command line, then reports the stalls.
    With `bound_s`, a run still going after that long prints where every
    thread is and fails, so that a hang shows its place instead of running
    into ctest's timeout with nothing said."""
    global STALLS
    if bound_s:
        faulthandler.dump_traceback_later(bound_s, exit=True)
    STALLS = StallWatch()
    result = unittest.main(verbosity=2, exit=False).result
    judged = STALLS.report()
    sys.exit(0 if result.wasSuccessful() and judged else 1)


def finish(failures, stalls, suite, verdict=None):
    """The end of a script that gathers its failures: the stall report (a
    machine too busy to judge is a failure too), a FAIL line for each, and,
    when `verdict` names the run, its one line, passed or FAILED. Gives the
    exit status."""
    if not stalls.report(suite):
        failures.append("the machine was too busy to judge")
    for f in failures:
        print("FAIL:", f)
    if verdict:
        print(f"{verdict}:", "FAILED" if failures else "passed")
    return 1 if failures else 0
