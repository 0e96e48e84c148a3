"""`pelcor selftest`, run as a user runs it, on the ports it meets: the
simulated line with a loopback plug on it (`pelcor sim --plug`), the same
plug without its RTS-CTS wire, a plain pseudo-terminal with nothing on its
other end and no modem lines, and the simulated device, which it must
refuse. And the plug itself, as a host that is not the self-test sees it.

What rests on time (the bytes back within their bound, CTS and DSR within
theirs, the latency, and with them the exit status) is judged with the stall
watch; the bytes themselves, lower bounds on time, lines that never follow
and the refusal's effect on the line always are.

Run: selftest_test.py PELCOR [TestClass ...].
"""

import contextlib
import json
import os
import re
import subprocess
import sys
import threading
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
import harness  # noqa: E402
from harness import CliCase, Sim, clean_env, frames, run  # noqa: E402
from line_oracle import (FIXED_TIMEOUTS_FROM_SPEED,  # noqa: E402
                         FOUR_BYTE_REPLY_MS, ONE_BYTE_REPLY_MS, OPENING_SPEED,
                         SPEEDS, byte_ms)

# What the self-test promises, written out from its help: every byte value
# at each speed, the opening speed first and then the fastest first; back
# no sooner than 90% of their time on the wire, no later than that time and
# 10% more and 50 ms; CTS and DSR within 50 ms, given up after 2 s; 20
# one-byte round trips for the latency.
VALUES = 256
ORDER = [OPENING_SPEED] + [s for s, _ in reversed(SPEEDS)
                           if s != OPENING_SPEED]
CHECKS = len(SPEEDS) + 3  # the speeds, CTS, DSR, the latency
GIVE_UP_MS = 2000


def wire_ms(speed, n=VALUES):
    return n * byte_ms(speed)


def latest_ms(speed):
    return wire_ms(speed) * 1.1 + 50


def room_ms(speed):
    """What a one-byte reply's and a count's windows leave for latency."""
    return min(ONE_BYTE_REPLY_MS - wire_ms(speed, 2),
               FOUR_BYTE_REPLY_MS - wire_ms(speed, 5))


NO_DEVICE = (r"^ok  no device answers on COM1 at any of its eight speeds \(a "
             r"ping at each\): testing it as a loopback plug\n")
FIXED = [s for s, _ in SPEEDS if s >= FIXED_TIMEOUTS_FROM_SPEED]
LATENCY = (r"the PC side's latency: median [\d.]+ ms, worst [\d.]+ ms over 20 "
           r"one-byte round trips at 115200 bit/s, less the byte's "
           rf"{byte_ms(115200):.2f} ms on the wire\. The library waits "
           rf"{ONE_BYTE_REPLY_MS} ms for a one-byte reply and "
           rf"{FOUR_BYTE_REPLY_MS} ms for four, which from {FIXED[0]} bit/s "
           rf"up leave it {room_ms(FIXED[0]):.1f} ms \(at {FIXED[0]} bit/s\) "
           rf"to {room_ms(FIXED[-1]):.1f} ms once the bytes have crossed the "
           r"wire")


def speed_lines(text):
    """The lines of the bytes at each speed, in the order they came."""
    return re.findall(r"^(ok|!!|--)  (\d+) bit/s: (.*)$", text, re.M)


def modem_line(text, follower):
    m = re.search(rf"^(ok|!!)  {follower}.*$", text, re.M)
    return m.group(0) if m else ""


class Selftest(CliCase):
    def judge_timed(self, text, rc, what):
        """Whether the timed results are all right; a failure a stall
        excuses is not judged."""
        right = rc == 0 and "!!" not in text
        self.assertTrue(harness.STALLS.in_time(right, *harness.LAST_SPAN,
                                               what), text)
        return right

    def check_bytes(self, text):
        """Every speed's bytes came back whole, never sooner than the wire
        allows; its numbers are the promised ones."""
        lines = speed_lines(text)
        self.assertEqual([int(s) for _, s, _ in lines], ORDER, text)
        for mark, speed, rest in lines:
            speed = int(speed)
            with self.subTest(speed=speed):
                whole = rf"all {VALUES} byte values came back whole, "
                if mark == "ok":
                    self.assertRegex(
                        rest, whole + rf"in [\d.]+ ms \({wire_ms(speed):.1f} "
                              rf"ms on the wire, bound "
                              rf"{latest_ms(speed):.1f} ms\)$")
                    took = float(re.search(r"in ([\d.]+) ms", rest).group(1))
                    self.assertGreaterEqual(took, wire_ms(speed) * 0.9, rest)
                    self.assertLessEqual(took, latest_ms(speed), rest)
                else:
                    # Late is the one way a stall may spoil it.
                    self.assertRegex(rest, whole + r"but in [\d.]+ ms, past "
                                     rf"the bound of {latest_ms(speed):.1f} "
                                     r"ms")

    def test_a_loopback_plug_passes(self):
        with Sim("--plug", "loopback") as sim:
            rc, text = run(["selftest"], sim.env())
            self.assertRegex(text, NO_DEVICE)
            self.check_bytes(text)
            self.assertRegex(
                modem_line(text, "CTS"),
                r"^(ok|!!)  CTS follows RTS \(DB9 pins 7 and 8\), on and off, "
                r"with DTR held off and on")
            self.assertRegex(
                modem_line(text, "DSR"),
                r"^(ok|!!)  DSR follows DTR \(DB9 pins 4 and 6\), on and off, "
                r"with RTS held off and on")
            self.assertRegex(text, r"\n(ok|!!)  " + LATENCY)
            _, trace = sim.stop()
            right = self.judge_timed(text, rc, "selftest on the plug")
            if right:
                self.assertRegex(
                    text, r"\nok  CTS follows RTS .*, each time within [\d.]+ "
                          r"ms \(bound 50 ms\): PassedCompare can read the "
                          r"device's compare output on this adapter\n"
                          r"ok  DSR follows DTR .*, each time within [\d.]+ "
                          r"ms \(bound 50 ms\); the library holds DTR off\b"
                          r".*\nok  " + LATENCY + r": the device's replies "
                          r"come in time, if it answers within the rest\n"
                          rf"selftest: all {CHECKS} checks passed on COM1: ")
            # Every byte it sent came back: a ping at each speed, every
            # value at each, and the round trips.
            self.assertRegex(
                trace, rf"stopped after looping back "
                       rf"{len(SPEEDS) * (1 + VALUES) + 20} bytes;")
            # The PC side ended with RTS and DTR both off again.
            self.assertRegex(trace, r"PC side: \d+ bit/s, DTR on, RTS on\n")
            self.assertRegex(trace, r"PC side: \d+ bit/s, DTR off, RTS off\n"
                                    r"pelcor sim: stopped")

    def test_a_plug_without_the_rts_cts_wire(self):
        with Sim("--plug", "loopback-no-cts") as sim:
            rc, text = run(["selftest"], sim.env())
            self.assertEqual(rc, 1, text)
            self.check_bytes(text)
            self.assertEqual(
                modem_line(text, "CTS"),
                "!!  CTS does not follow RTS: after RTS on with DTR held off, "
                f"CTS stayed off for {GIVE_UP_MS} ms: PassedCompare cannot "
                "work on this adapter (the device's compare output reaches "
                "the PC on CTS). Check that the plug joins RTS to CTS (DB9 "
                "pins 7 and 8); if it does, this adapter or its cable does "
                "not carry CTS: use one that does")
            self.assertRegex(modem_line(text, "DSR"),
                             r"^(ok|!!)  DSR follows DTR \(DB9 pins 4 and 6")
            self.assertRegex(text, r"\nselftest: \d+ of "
                                   rf"{CHECKS} checks failed on COM1\. The "
                                   r"lines marked !! say what each means for "
                                   r"the device\.\n$")
            sim.stop()

    def test_a_plain_pseudo_terminal(self):
        # Nothing on the other end: no byte comes back, and a pseudo-terminal
        # has no modem lines.
        with plain_pty(echo=False) as path:
            self.check(
                run(["selftest"], clean_env(PELCOR_COM1=path)), 1,
                NO_DEVICE +
                rf"!!  {OPENING_SPEED} bit/s: no byte came back within "
                rf"{latest_ms(OPENING_SPEED):.1f} ms: nothing joins TX to RX "
                r"\(DB9 pins 3 and 2\), or no plug is on the port\n"
                rf"--  the other {len(SPEEDS) - 1} speeds not tried: no byte "
                rf"comes back at {OPENING_SPEED} bit/s\n"
                r"!!  COM1 has no modem lines: GetCommModemStatus fails with "
                r"error 25 \(Inappropriate ioctl for device\)\. PassedCompare "
                r"cannot work on this port \(the device's compare output "
                rf"reaches the PC on CTS\)\. {re.escape(path)} is a "
                r"pseudo-terminal, which has no modem lines.*\n"
                r"--  the PC side's latency not measured: the bytes came "
                r"back whole at no speed\n"
                rf"selftest: 3 of {CHECKS} checks failed on COM1, "
                rf"{len(SPEEDS)} not run\. .*\n$")

    def test_a_plain_pseudo_terminal_that_echoes(self):
        # Every byte comes back at once: faster than any of the device's
        # speeds carries it, so the port has no line rate.
        with plain_pty(echo=True) as path:
            rc, text = run(["selftest"], clean_env(PELCOR_COM1=path))
        self.assertEqual(rc, 1, text)
        self.assertRegex(text, NO_DEVICE)
        lines = speed_lines(text)
        self.assertEqual([int(s) for _, s, _ in lines], ORDER, text)
        for mark, speed, rest in lines:
            speed = int(speed)
            sooner = (mark == "!!" and re.fullmatch(
                rf"all {VALUES} byte values came back whole, but in [\d.]+ "
                rf"ms, sooner than their {wire_ms(speed):.1f} ms on the wire "
                rf"allow \(at least {wire_ms(speed) * 0.9:.1f} ms\): the port "
                rf"does not run at {speed} bit/s \(a pseudo-terminal has no "
                r"line rate; a driver may keep another speed than it was "
                r"given\), so the device would not read it", rest) is not None)
            # A stall can hold an echo back long enough at the fast speeds;
            # none is as long as the slow ones' wire time.
            if wire_ms(speed) * 0.9 >= 400:
                self.assertTrue(sooner, rest)
            else:
                self.assertTrue(harness.STALLS.in_time(
                    sooner, *harness.LAST_SPAN, f"{speed} bit/s"), rest)
        self.assertRegex(text, r"\n!!  COM1 has no modem lines: ")

    def test_a_port_that_a_device_answers_on_is_refused(self):
        with Sim() as sim:
            answered = self.check_answer(
                run(["selftest"], sim.env()), 4,
                r"^!!  a device answers on COM1 at "
                rf"{OPENING_SPEED} bit/s \(Ping\(1\) = 1\): this is no "
                r"loopback plug, and the self-test's bytes would reach the "
                r"device as commands, so nothing more was sent\. To test the "
                r"port, put the plug on in the device's place; to check the "
                r"device, run `pelcor doctor --port 1`\n$")
            rc, trace = sim.stop()
            self.assertEqual(rc, 0, trace)
            if answered:
                self.assertEqual(
                    frames(trace),
                    [f"41  ping  -> 34 at {OPENING_SPEED} bit/s"], trace)


@contextlib.contextmanager
def plain_pty(echo):
    """The path of a new pseudo-terminal with no simulated line; with
    `echo`, a thread sends back what comes out of it, at once."""
    master, slave = os.openpty()
    tty.setraw(slave)  # held open, so that the master never hangs up

    def send_back():
        while True:
            try:
                os.write(master, os.read(master, 4096))
            except OSError:
                return  # EIO once nothing holds the slave open

    thread = threading.Thread(target=send_back, daemon=True)
    if echo:
        thread.start()
    try:
        yield os.ttyname(slave)
    finally:
        os.close(slave)
        if echo:
            thread.join(timeout=10)
        os.close(master)


# The plug as another host sees it: a script in its own process, with the
# line library that the simulator's export lines preload.
HOST = r"""
import fcntl, json, os, struct, sys, termios, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
a = termios.tcgetattr(fd)
a[0:4] = [0, 0, termios.CS8 | termios.CREAD | termios.CLOCAL, 0]
a[4] = a[5] = termios.B9600
a[6][termios.VMIN] = a[6][termios.VTIME] = 0
termios.tcsetattr(fd, termios.TCSANOW, a)

def lines():
    word = fcntl.ioctl(fd, termios.TIOCMGET, struct.pack("i", 0))
    got = struct.unpack("i", word)[0]
    return [n for n, b in [("CTS", termios.TIOCM_CTS),
                           ("DSR", termios.TIOCM_DSR)] if got & b]

def settle(request, bits):
    # The lines once they have stopped changing for 0.3 s (at most 3 s).
    fcntl.ioctl(fd, request, struct.pack("i", bits))
    seen, since, start = lines(), time.monotonic(), time.monotonic()
    while time.monotonic() - since < 0.3 and time.monotonic() - start < 3:
        time.sleep(0.005)
        now = lines()
        if now != seen:
            seen, since = now, time.monotonic()
    return seen

out = bytes(range(64))
start = time.monotonic()
os.write(fd, out)
back = b""
while len(back) < len(out) and time.monotonic() - start < 5:
    back += os.read(fd, 256)
    time.sleep(0.001)
took = time.monotonic() - start
steps = [("RTS on", termios.TIOCMBIS, termios.TIOCM_RTS),
         ("DTR on", termios.TIOCMBIS, termios.TIOCM_DTR),
         ("RTS off", termios.TIOCMBIC, termios.TIOCM_RTS),
         ("DTR off", termios.TIOCMBIC, termios.TIOCM_DTR)]
print(json.dumps({"back": back.hex(), "took_ms": took * 1000,
                  "lines": [[name, settle(r, b)] for name, r, b in steps]}))
"""


class Plug(CliCase):
    def test_bytes_come_back_at_the_line_rate_and_the_wires_drive_the_lines(
            self):
        both = [["RTS on", ["CTS"]], ["DTR on", ["CTS", "DSR"]],
                ["RTS off", ["DSR"]], ["DTR off", []]]
        no_cts = [["RTS on", []], ["DTR on", ["DSR"]],
                  ["RTS off", ["DSR"]], ["DTR off", []]]
        for plug, lines in [("loopback", both), ("loopback-no-cts", no_cts)]:
            with self.subTest(plug), Sim("--plug", plug) as sim:
                p = subprocess.run([sys.executable, "-c", HOST, sim.path],
                                   env=sim.env(), text=True,
                                   capture_output=True, timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
                got = json.loads(p.stdout)
                self.assertEqual(got["back"], bytes(range(64)).hex())
                # The last byte back no sooner than 64 bytes take to go.
                self.assertGreaterEqual(got["took_ms"], wire_ms(9600, 64))
                self.assertEqual(got["lines"], lines)
                _, trace = sim.stop()
                self.assertRegex(trace, r"stopped after looping back 64 "
                                        r"bytes;")


class Arguments(CliCase):
    def test_command_line(self):
        rc, text = run(["selftest", "--help"])
        self.assertEqual(rc, 0, text)
        self.assertRegex(text, r"Usage: pelcor selftest")
        self.assertRegex(text, r"Exit status: 0 every check passed, 1 a check "
                               r"failed, 2 a bad command line, 3 the port "
                               r"would not open or another program holds it, "
                               r"4 a device answered the ping \(nothing was "
                               r"tested\)\.")
        rc, text = run(["--help"])
        self.assertRegex(text, r"\n  selftest +check a port, its adapter and "
                               r"cable with a loopback plug")
        rc, text = run(["sim", "--help"])
        self.assertRegex(text, r"--plug KIND")
        cases = [
            (["selftest", "--port", "5"], r"--port: Value 5 not in range 1 "
                                          r"to 4"),
            (["sim", "--plug", "crossed"], r"crossed not in "
                                           r"\{loopback,loopback-no-cts\}"),
            (["sim", "--plug", "loopback", "--silent"],
             r"--plug excludes --silent|--silent excludes --plug"),
            (["sim", "--plug", "loopback", "--rfc2217", "0"],
             r"--plug excludes --rfc2217|--rfc2217 excludes --plug"),
        ]
        for args, pattern in cases:
            with self.subTest(args=args):
                self.check(run(args), 2, pattern)

    def test_no_device_at_the_path(self):
        env = clean_env(PELCOR_COM1="/nonexistent/tty")
        self.check(run(["selftest"], env), 3,
                   r"InitComm\(1\) = 1: COM1 would not open\. "
                   r"/nonexistent/tty \(from PELCOR_COM1\): No such file")


if __name__ == "__main__":
    harness.PELCOR = os.path.abspath(sys.argv.pop(1))
    harness.main_with_stall_watch()
