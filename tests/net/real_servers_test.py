#!/usr/bin/python3
"""libpelcor.so through two serial device servers that others wrote, with
`pelcor sim` on the far end of their line: ser2net, and the RFC 2217 server
example of pyserial. Every one of the fourteen exports runs end to end
through the server and is judged against values set up here: a count preset
and read back, PassedCompare following a compare value through the CTS
reports, a speed change that the server's port really makes, a server that
goes away mid-run, one that never was. Then each export is timed through the
server and on the pseudo-terminal itself, for a table (not judged).

Run: real_servers_test.py PELCOR LIBRARY ser2net|pyserial
Exits 77 (skipped) when that server is not installed.
"""
import errno
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]

import export_list  # noqa: E402
import harness  # noqa: E402
import real_servers  # noqa: E402
from line_oracle import code_of  # noqa: E402

LIBRARY = SERVER = ""
PROGRAM = None  # the server's program or script

# Both servers read the modem lines once a second and report a change at
# their next look; four seconds leave three more looks for a busy machine.
MODEM_BOUND_S = 4.0
# A call on a connection whose server has gone ends at once; the longest
# wait a network port has for a server (an answer, 1 s), doubled.
GONE_BOUND_S = 2.0
TIMED_CALLS = 50
OPEN_CLOSE_CALLS = {"local pty": 20, "ser2net": 10, "pyserial": 3}

# What each export is timed with: its arguments for the i-th call. The
# speed change goes there and back, so the device keeps up.
TIMED = [
    ("ReadPosition", lambda p, i: (p,)),
    ("ResetCounter", lambda p, i: (p,)),
    ("Initialize", lambda p, i: (p, 0x105, 0x0A0B0C0D)),
    ("SetMultiplier", lambda p, i: (p, 1)),
    ("SetPosition", lambda p, i: (p, 0)),
    ("Ping", lambda p, i: (p,)),
    ("SetCompare", lambda p, i: (p, 0)),
    ("PassedCompare", lambda p, i: (p,)),
    ("EnableIndex", lambda p, i: (p,)),
    ("DisableIndex", lambda p, i: (p,)),
    ("ChangeLocalBaudRate", lambda p, i: (p, 9600)),
    ("ChangeBaud", lambda p, i: (p, 19200 if i % 2 == 0 else 9600)),
]


def speed_frame(speed, was):
    """The trace line of a speed command as the device took it."""
    code = code_of(speed)
    return rf"77 {code:02X} +speed {speed} \(code 0x{code:02X}\), was {was}"


def settle():
    """Lets the bytes of the calls before leave the server's line before a
    timed loop starts. A call that only sends returns once its bytes are on
    the connection, and they count as queued for the line's time; fifty
    calls leave up to 0.63 s of them (12-byte frames at 9600 bit/s), which
    the first timed call would otherwise wait out."""
    time.sleep(0.7)


class ThroughARealServer(unittest.TestCase):
    def setUp(self):
        self.dir = real_servers.workdir()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.lib = real_servers.Library(LIBRARY)
        self.sim = harness.SimDevice()
        self.addCleanup(self.sim.stop)
        self.tty = self.sim.sim.path
        self.timings = {}  # export: [local ms, server ms]
        self.cts_seen_s = 0.0

    # -- judging -----------------------------------------------------------

    def done(self, name, args, want):
        """A result that does not rest on the device's timing."""
        got, _, _, _ = self.lib.call(name, *args)
        self.assertEqual(got, want, f"{name}{args} via {SERVER}")

    def answered(self, name, args, want, since=None):
        """A result that rests on the device answering in time."""
        got, _, start, end = self.lib.call(name, *args)
        what = f"{name}{args} via {SERVER}"
        if not harness.STALLS.in_time(got == want, since or start, end, what):
            self.assertEqual(got, want, what)

    def on_the_line(self, pattern, since):
        """The device took the bytes: its trace shows them (as long as it
        takes, within the trace's own bound)."""
        line = self.sim.await_line(pattern, since)
        self.assertIsNotNone(line, f"no /{pattern}/ in the device's trace:\n"
                             + "".join(self.sim.lines[since:]))

    def await_compare_change(self, port, before_first_report):
        """Polls PassedCompare until it reports a change; gives the time
        that took. Until then it gives 0, or, before the server's first
        report of the modem lines, the no-modem-lines error."""
        allowed = (0, errno.ENOTTY) if before_first_report else (0,)
        start = time.monotonic()
        while True:
            got, _, _, end = self.lib.call("PassedCompare", port)
            if got == 1:
                return end - start
            self.assertIn(got, allowed, f"PassedCompare({port}) via {SERVER}")
            self.assertLess(end - start, MODEM_BOUND_S,
                            f"{SERVER} reported no change of CTS within "
                            f"{MODEM_BOUND_S} s")
            time.sleep(0.02)

    # -- the run -----------------------------------------------------------

    def test_every_export_through_the_server(self):
        # The pseudo-terminal itself first, as COM2, while no server holds it.
        os.environ.update(self.sim.host_env(), PELCOR_COM2=self.tty)
        self.done("InitComm", (2,), 0)
        self.time_exports("local pty", 2)
        self.done("CloseComm", (2,), 0)
        self.lib.called.clear()
        self.server = self.start_server()
        self.addCleanup(self.server.kill)
        os.environ["PELCOR_COM1"] = self.server.url()
        self.done("InitComm", (1,), 0)
        self.answered("Ping", (1,), 1)
        self.counter()
        self.device_settings()
        self.compare()
        self.speed()
        self.close_and_reopen()
        self.time_exports(SERVER, 1)
        self.server_gone()
        self.server_never_was()
        self.assertEqual(self.lib.called,
                         {name for _, name, _ in export_list.EXPORTS})
        self.print_timings()

    def start_server(self):
        env = harness.clean_env(**self.sim.host_env())
        kind = (real_servers.Ser2net if SERVER == "ser2net"
                else real_servers.PyserialServer)
        return kind(PROGRAM, self.tty, env, self.dir)

    def counter(self):
        # The device keeps the low 24 bits of a preset.
        self.done("SetPosition", (1, 0x01345678), 0)
        self.answered("ReadPosition", (1,), 0x345678)
        self.done("ResetCounter", (1,), 0)
        self.answered("ReadPosition", (1,), 0)

    def device_settings(self):
        mark = self.sim.mark()
        self.done("SetMultiplier", (1, 4), 0)
        self.answered("EnableIndex", (1,), 0)
        self.answered("DisableIndex", (1,), 0)
        self.done("Initialize", (1, 0x105, 0x0A0B0C0D), 0)
        for frame in [r"66 C3 +multiplier 4", r"88 +index on",
                      r"99 +index off", r"22 05 0D 0C 0B 0A +setup byte 0x05"]:
            self.on_the_line(frame, mark)
        self.done("SetMultiplier", (1, 1), 0)

    def compare(self):
        # The count is 0. CompareLatch(1) is 0 at load: CTS off. Compare
        # value 0 turns CTS on (count >= compare), 500 off, 0 on again.
        took = []
        for value, first in ((0, True), (500, False), (0, False)):
            self.done("SetCompare", (1, value), 0)
            took.append(self.await_compare_change(1, first))
            self.done("PassedCompare", (1,), 0)  # no change since
        self.cts_seen_s = max(took[1:])

    def speed(self):
        mark, changed = self.sim.mark(), time.monotonic()
        self.done("ChangeBaud", (1, 19200), 0)
        self.on_the_line(speed_frame(19200, 9600), mark)
        # The server's port now runs at 19200, and the device with it.
        self.on_the_line(r"PC side: 19200 bit/s", mark)
        self.answered("Ping", (1,), 1, since=changed)
        # The PC side alone back at 9600: the device no longer hears it.
        mark, changed = self.sim.mark(), time.monotonic()
        self.done("ChangeLocalBaudRate", (1, 9600), 0)
        self.on_the_line(r"PC side: 9600 bit/s", mark)
        self.answered("Ping", (1,), 0, since=changed)
        changed = time.monotonic()
        self.done("ChangeLocalBaudRate", (1, 19200), 0)
        self.answered("Ping", (1,), 1, since=changed)
        mark, changed = self.sim.mark(), time.monotonic()
        self.done("ChangeBaud", (1, 9600), 0)
        self.on_the_line(speed_frame(9600, 19200), mark)
        self.answered("Ping", (1,), 1, since=changed)

    def close_and_reopen(self):
        self.done("CloseComm", (1,), 0)
        self.done("Ping", (1,), 0)  # refused: the port is closed
        self.server.await_next_connection()
        if self.server.raw_port:
            # A raw bridge carries the bytes alone: no modem lines.
            os.environ["PELCOR_COM3"] = self.server.url("tcp")
            self.done("InitComm", (3,), 0)
            self.answered("Ping", (3,), 1)
            self.done("PassedCompare", (3,), errno.ENOTTY)
            self.done("CloseComm", (3,), 0)
            self.server.await_next_connection()
        self.done("InitComm", (1,), 0)
        self.answered("Ping", (1,), 1)

    def server_gone(self):
        self.server.kill()
        for name, want in (("Ping", 0), ("PassedCompare", errno.EIO),
                           ("ReadPosition", None), ("CloseComm", 0)):
            got, _, start, end = self.lib.call(name, 1)
            if want is not None:
                self.assertEqual(got, want, f"{name}(1), {SERVER} gone")
            self.assertLess(end - start, GONE_BOUND_S, f"{name}(1) hung")

    def server_never_was(self):
        for scheme in ("rfc2217", "tcp"):
            os.environ["PELCOR_COM4"] = (f"{scheme}://127.0.0.1:"
                                         f"{harness.free_port()}")
            got, err, start, end = self.lib.call("InitComm", 4)
            self.assertEqual((got, err), (1, errno.ECONNREFUSED), scheme)
            self.assertLess(end - start, GONE_BOUND_S)

    # -- timing (informative) ----------------------------------------------

    def time_exports(self, column, port):
        """Times each export on `port`, open, and leaves it open."""
        for name, args_of in TIMED:
            settle()
            self.note(column, name, self.lib.median_ms(
                name, lambda i: args_of(port, i), TIMED_CALLS))
        # Fifty speed changes there and back: the device kept in step.
        settle()
        self.answered("Ping", (port,), 1)
        opens, closes = [], []
        for _ in range(OPEN_CLOSE_CALLS[column]):
            _, _, start, end = self.lib.call("CloseComm", port)
            closes.append(end - start)
            if column != "local pty":
                self.server.await_next_connection()
            got, _, start, end = self.lib.call("InitComm", port)
            self.assertEqual(got, 0, f"InitComm({port}) in {column}")
            opens.append(end - start)
        for name, times in (("InitComm", opens), ("CloseComm", closes)):
            self.note(column, name, sorted(times)[len(times) // 2] * 1e3)

    def note(self, column, name, ms):
        self.timings.setdefault(name, [0.0, 0.0])[column != "local pty"] = ms

    def print_timings(self):
        print(f"\nMedian time of a call, ms ({TIMED_CALLS} calls; InitComm "
              f"and CloseComm {OPEN_CLOSE_CALLS['local pty']} locally, "
              f"{OPEN_CLOSE_CALLS[SERVER]} through {SERVER}):")
        print(f"  {'export':<22}{'local pty':>10}{SERVER:>10}")
        for _, name, _ in export_list.EXPORTS:
            local, far = self.timings[name]
            print(f"  {name:<22}{local:>10.2f}{far:>10.2f}")
        print(f"  a change of CTS seen after at most {self.cts_seen_s:.2f} s")


def find_server(kind, scratch):
    if kind == "ser2net":
        return real_servers.find_ser2net()
    return real_servers.find_pyserial_server(scratch)


if __name__ == "__main__":
    harness.PELCOR = sys.argv.pop(1)
    LIBRARY = sys.argv.pop(1)
    SERVER = sys.argv.pop(1)
    with tempfile.TemporaryDirectory() as scratch:  # for pyserial's script
        PROGRAM = find_server(SERVER, scratch)
        if PROGRAM is None:
            package = "ser2net" if SERVER == "ser2net" else "python3-serial"
            print(f"SKIP: {SERVER} is not installed (apt-get install "
                  f"{package})")
            sys.exit(real_servers.SKIP)
        harness.main_with_stall_watch()
