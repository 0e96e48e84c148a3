"""The pelcor command on a port that another program holds open: a
pseudo-terminal made here, whose slave a second process keeps open, as a
shell keeps the terminal that a simulator's old path went to. Every command
that opens a port refuses it, names the holder, and sends nothing; with
--force the bytes go out. The process that made a pseudo-terminal and keeps
its other end (`pelcor sim`) is no other program: its port is not refused.

Run: held_port_test.py PELCOR [TestClass ...].
"""

import contextlib
import os
import re
import select
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
import harness  # noqa: E402
from harness import COM_VARS, CliCase, Sim, clean_env, run  # noqa: E402
from line_oracle import OPENING_SPEED  # noqa: E402

# Holds the path in argv[1] open, with the library's flock when argv[2] says
# "lock", and with the master whose descriptor is argv[3] when that is given.
HOLD = ("import fcntl, os, sys, time\n"
        "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
        "if sys.argv[2] == 'lock': fcntl.flock(fd, fcntl.LOCK_EX)\n"
        "print('holding', flush=True)\n"
        "time.sleep(60)\n")

PING = b"\x41"  # the first byte each of these commands sends


@contextlib.contextmanager
def held_pty(lock=False, maker=False):
    """A new pseudo-terminal whose slave a child python3 holds open (and
    locks, with `lock`); this process keeps only the master. With `maker`
    the child holds the master too, as the program that made it would.
    Gives the master, the slave's path and the child's pid."""
    master, slave = os.openpty()
    path = os.ttyname(slave)
    keep = (master,) if maker else ()
    child = subprocess.Popen([sys.executable, "-c", HOLD, path,
                              "lock" if lock else "open"],
                             stdout=subprocess.PIPE, text=True, pass_fds=keep)
    try:
        assert child.stdout.readline() == "holding\n"
        os.close(slave)
        slave = None
        yield master, path, child.pid
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
        if slave is not None:
            os.close(slave)
        os.close(master)


def written(master, wait_s=0.2):
    """What came out of the slave's side so far; a byte still on its way
    through the line discipline gets `wait_s` to arrive."""
    got = b""
    while select.select([master], [], [], wait_s)[0]:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: nothing holds the slave any more
            break
        if not chunk:
            break
        got += chunk
    return got


def env_for(path):
    """COM1 at `path`, the other ports nowhere."""
    return clean_env(PELCOR_COM1=path, **{
        var: f"/nonexistent/tty{n}" for n, var in enumerate(COM_VARS) if n})


def refusal(path, pid):
    return (rf"^COM1: {re.escape(path)} \(from PELCOR_COM1\) is open in "
            rf"{pid} \(python3\): it is another program's terminal or port, "
            r"and the command would write into it\. Close that program, "
            r"point PELCOR_COM1 at another port, or give --force\.\n$")


def scan_skip(path, pid):
    return (rf"^COM1: skipped: {re.escape(path)} \(from PELCOR_COM1\) is "
            rf"open in {pid} \(python3\), another program's terminal or "
            r"port, which the pings would write into \(--force scans it "
            r"too\)\n"
            r"scanned 1 port: 0 with a device, 0 silent, 0 would not open, "
            r"1 skipped as another program's\n$")


def doctor_refusal(path, pid):
    return (rf"\n!!  {re.escape(path)} is open in {pid} \(python3\)\. Two "
            r"programs on one port take each other's bytes: end the other "
            r"one first\n(.*\n)*"
            r"!!  COM1 not opened, pinged or scanned: the bytes would land "
            r"in the other program's terminal or port \(above\)\. Close that "
            r"program, point PELCOR_COM1 at another port, or give --force\n$")


# Each command that opens a port, and how it refuses a held one.
COMMANDS = [
    (["ping"], refusal),
    (["read"], refusal),
    (["preset", "5"], refusal),
    (["watch-compare", "--for", "1"], refusal),
    (["selftest"], refusal),
    (["scan", "--port", "1"], scan_skip),
    (["doctor"], doctor_refusal),
]


class HeldPort(CliCase):
    def test_every_command_refuses_it_and_sends_nothing(self):
        with held_pty() as (master, path, pid):
            for args, says in COMMANDS:
                with self.subTest(args=args):
                    result = run(args, env_for(path))
                    out = written(master)  # first: none left for the next
                    self.check(result, 3, says(path, pid))
                    self.assertEqual(out, b"")

    def test_with_force_the_bytes_go_out(self):
        # No device answers on the pseudo-terminal: what matters is that the
        # command opened it and wrote, its first byte a ping.
        with held_pty() as (master, path, _):
            for args, _ in COMMANDS:
                with self.subTest(args=args):
                    rc, text = run([*args, "--force"], env_for(path), 120)
                    out = written(master)  # first: none left for the next
                    self.assertNotRegex(text, r"--force")  # no refusal
                    self.assertNotEqual(rc, 3, text)
                    self.assertEqual(out[:1], PING, text)

    def test_a_program_on_the_port_with_its_lock(self):
        # Another host of the library: refused before the library is asked;
        # with --force the library finds the lock, and nothing goes out.
        with held_pty(lock=True) as (master, path, pid):
            self.check(run(["ping"], env_for(path)), 3, refusal(path, pid))
            self.check(run(["ping", "--force"], env_for(path)), 3,
                       r"InitComm\(1\) = 1: COM1 would not open\. .* is "
                       r"locked by another program")
            self.assertEqual(written(master), b"")

    def test_the_maker_of_the_pseudo_terminal_is_no_other_program(self):
        with held_pty(maker=True) as (master, path, pid):
            rc, text = run(["ping"], env_for(path))
            self.assertEqual(rc, 1, text)  # opened; nothing answers
            self.assertNotRegex(text, rf"is open in {pid}\b")
            self.assertEqual(written(master)[:1], PING, text)

    def test_scan_skips_it_and_goes_on_with_the_others(self):
        with held_pty() as (master, path, pid), \
                Sim("--port", "2") as sim:
            env = sim.env()
            env.update(PELCOR_COM1=path, PELCOR_COM3="/nonexistent/tty2",
                       PELCOR_COM4="/nonexistent/tty3")
            self.check_answer(
                run(["scan"], env), 0,
                rf"^COM1: skipped: {re.escape(path)} \(from PELCOR_COM1\) is "
                rf"open in {pid} \(python3\), .*\n"
                rf"COM2: a device answers at {OPENING_SPEED} bit/s \(give "
                r"later commands --port 2\)\n"
                r"COM3: would not open: .*\n"
                r"COM4: would not open: .*\n"
                r"scanned 4 ports: 1 with a device, 0 silent, 2 would not "
                r"open, 1 skipped as another program's\n$")
            self.assertEqual(written(master), b"")

    def test_serve_leaves_it_alone_unless_forced(self):
        rc, text = run(["serve", "--help"])
        if "--modbus" not in text:
            self.skipTest("this build has no `pelcor serve` (libmodbus and "
                          "libmosquitto)")
        serve = ["serve", "--port", "1", "--modbus", "127.0.0.1:0",
                 "--for", "1.5"]
        with held_pty() as (master, path, pid):
            rc, text = run(serve, env_for(path))
            self.assertEqual(rc, 0, text)
            self.assertRegex(text, rf"COM1: not served while "
                                   rf"{re.escape(path)} \(from PELCOR_COM1\) "
                                   rf"is open in {pid} \(python3\): the polls "
                                   r"would be written into that program")
            self.assertEqual(written(master), b"")
            rc, text = run([*serve, "--force"], env_for(path))
            self.assertEqual(rc, 0, text)
            # The first poll's read command went out.
            self.assertEqual(written(master)[:1], b"\x01")

    def test_help_says_what_force_does(self):
        for sub in ["ping", "read", "reset", "preset", "compare",
                    "multiplier", "index", "baud", "setup", "watch-compare",
                    "scan", "doctor", "selftest"]:
            with self.subTest(sub):
                self.check(run([sub, "--help"]), 0,
                           r"\n +--force +\S.*another program holds")


if __name__ == "__main__":
    harness.PELCOR = os.path.abspath(sys.argv.pop(1))
    harness.main_with_stall_watch()
