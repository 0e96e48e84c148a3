"""`pelcor doctor`, run as a user runs it, on the ports a user meets: a
simulated device that answers, one that is silent or at another speed, a
regular file, a missing path, a port that another process holds, adapters
seen through a sysfs tree made for the test, and (as root) device nodes that
this user may not open. Each check's line is judged in both of its answers.

Run: doctor_test.py PELCOR [TestClass ...].
"""

import contextlib
import grp
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
import harness  # noqa: E402
from harness import CliCase, Sim, clean_env, run  # noqa: E402
from line_oracle import ONE_BYTE_REPLY_MS, OPENING_SPEED, SPEEDS  # noqa: E402

ANSWERS = (r"ok  Ping\(1\) = 1: the device on COM1 answers at "
           rf"{OPENING_SPEED} bit/s\n")
NOT_FTDI = (r"--  no latency timer to check: only FTDI adapters \(ftdi_sio\) "
            r"have one\n")
OPENED = (r"ok  InitComm\(1\) = 0: COM1 opened and set up "
          rf"\({OPENING_SPEED} bit/s, 8 data bits, no parity, 1 stop bit\)\n")
ANY = r"ok  .*\n"  # a line that the case does not judge


def numbers(path):
    rdev = os.stat(path).st_rdev
    return f"{os.major(rdev)}:{os.minor(rdev)}"


def sim_lines(sim):
    """The lines of the first checks on a simulated device's pty."""
    p = re.escape(sim.path)
    return (rf"^ok  COM1 is {p} \(from PELCOR_COM1\)\n"
            rf"ok  {p} is a terminal \(character device {numbers(sim.path)}"
            r"\)\n")


def doctor(env, *args, prefix=()):
    """Runs `pelcor doctor ARGS` (after `prefix`, e.g. setpriv), noting
    when it ran for the stall judgement."""
    start = time.monotonic()
    p = subprocess.run([*prefix, harness.PELCOR, "doctor", *args], env=env,
                       text=True, capture_output=True, timeout=60, cwd="/")
    harness.LAST_SPAN = (start, time.monotonic())
    return p.returncode, p.stdout + p.stderr


class Answers(CliCase):
    def test_a_device_that_answers(self):
        with Sim() as sim:
            p = re.escape(sim.path)
            rc, text = doctor(sim.env())
            # The checks before the ping do not rest on the device.
            self.assertRegex(
                text, sim_lines(sim) +
                r"(ok  you are root, who may open .*|ok  \S+ may read and "
                r"write .*)\n")
            self.assertRegex(
                text, rf"\nok  {p} is open only in {sim.proc.pid} \(pelcor\), "
                      r"which made the pseudo-terminal and holds its other "
                      r"end, as `pelcor sim` does\n"
                      rf"--  {p} is a pseudo-terminal: no driver or adapter "
                      r"behind it \(`pelcor sim` makes those\)\n" + NOT_FTDI +
                      OPENED)
            self.check_answer((rc, text), 0, OPENED + ANSWERS + "$")

    def test_a_silent_device_is_looked_for_at_every_speed(self):
        with Sim("--silent") as sim:
            self.check(doctor(sim.env()), 1,
                       OPENED +
                       r"!!  Ping\(1\) = 0: no answer at "
                       rf"{OPENING_SPEED} bit/s; looking for the device at "
                       r"each of its eight speeds:\n"
                       r"COM1: no answer at any of the eight speeds\n"
                       r"scanned 1 port: 0 with a device, 1 silent, 0 would "
                       r"not open\n"
                       r"!!  no answer at any speed: check that the device is "
                       r"powered, that its cable goes to "
                       rf"{re.escape(sim.path)} \(from PELCOR_COM1\), and "
                       r"that no other program talks on that port\n$")

    def test_a_device_at_another_speed_is_found_by_the_scan(self):
        with Sim() as sim:
            if not self.check_answer(run(["baud", "38400"], sim.env()), 0,
                                     r"now runs at 38400 bit/s"):
                return  # a stall: the device's speed is not known
            self.check_answer(
                doctor(sim.env()), 0,
                OPENED +
                rf"!!  Ping\(1\) = 0: no answer at {OPENING_SPEED} bit/s; "
                r"looking for the device at each of its eight speeds:\n"
                r"COM1: a device answers at 38400 bit/s \(give later commands "
                r"--speed 38400\)\n"
                r"scanned 1 port: 1 with a device, 0 silent, 0 would not "
                r"open\n$")
            self.check_answer(
                doctor(sim.env(), "--speed", "38400"), 0,
                OPENED + r"ok  Ping\(1\) = 1: the device on COM1 answers at "
                         r"38400 bit/s\n$")


class Paths(CliCase):
    def test_paths_that_are_no_serial_port(self):
        with tempfile.TemporaryDirectory() as tmp:
            plain = os.path.join(tmp, "plain")
            open(plain, "w").close()
            cases = [
                ("missing, from the variable",
                 {"PELCOR_COM1": "/nonexistent/tty"}, [],
                 r"^ok  COM1 is /nonexistent/tty \(from PELCOR_COM1\)\n"
                 r"!!  /nonexistent/tty does not exist: check the path in "
                 r"PELCOR_COM1 \(`pelcor sim` prints the one of its device\)\n"
                 r"--  no serial port at /nonexistent/tty, so no checks of "
                 r"access, other programs or driver\n"
                 r"!!  InitComm\(1\) = 1: COM1 would not open\. "
                 r"/nonexistent/tty \(from PELCOR_COM1\): No such file or "
                 r"directory\..*\n$"),
                ("a regular file", {"PELCOR_COM2": plain}, ["--port", "2"],
                 rf"^ok  COM2 is {plain} \(from PELCOR_COM2\)\n"
                 rf"!!  {plain} is a regular file, not a serial port: check "
                 r"the path in PELCOR_COM2 .*\n"
                 rf"--  no serial port at {plain}, so no checks .*\n"
                 r"!!  InitComm\(2\) = 1: COM2 would not open\. .* is not a "
                 r"serial port \(not a terminal\)\..*\n$"),
                ("a directory", {"PELCOR_COM1": tmp}, [],
                 rf"\n!!  {tmp} is a directory, not a serial port: .*\n"),
                ("a device that is no terminal", {"PELCOR_COM1": "/dev/null"},
                 [],
                 r"\n!!  /dev/null is a character device 1:3 but not a "
                 r"terminal, so not a serial port: check the path in "
                 r"PELCOR_COM1 .*\n"
                 r"--  no serial port at /dev/null, so no checks .*\n"
                 r"!!  InitComm\(1\) = 1: .*\n$"),
            ]
            for name, env, args, pattern in cases:
                with self.subTest(name):
                    self.check(doctor(clean_env(**env), *args), 3, pattern)
        # Without the variable, COMn is /dev/ttyS(n-1), whatever is there.
        rc, text = doctor(clean_env(), "--port", "4")
        self.assertRegex(text, r"^ok  COM4 is /dev/ttyS3 \(the default for "
                               r"COM4 while PELCOR_COM4 is not set\)\n")

    def test_a_link_to_the_port_says_where_it_leads(self):
        with Sim() as sim, tempfile.TemporaryDirectory() as tmp:
            link = os.path.join(tmp, "by-id")
            os.symlink(sim.path, link)
            rc, text = doctor(clean_env(PELCOR_COM1=link))
            self.assertRegex(text, rf"^ok  COM1 is {link} \(from PELCOR_COM1; "
                                   rf"it leads to {re.escape(sim.path)}\)\n")


class Holders(CliCase):
    HOLD = ("import fcntl, os, sys, time\n"
            "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
            "if sys.argv[2] == 'lock': fcntl.flock(fd, fcntl.LOCK_EX)\n"
            "print('holding', flush=True)\n"
            "time.sleep(60)\n")

    @contextlib.contextmanager
    def holder(self, program, path, lock=False):
        """A child process that holds `path` open (and its flock)."""
        with tempfile.TemporaryDirectory() as tmp:
            if program == "python3":
                argv = [sys.executable, "-c", self.HOLD, path,
                        "lock" if lock else "open"]
                fd = None
            else:
                # A copy of sleep under the program's name, the port its
                # standard input, as a getty has it.
                exe = os.path.join(tmp, program)
                shutil.copy(shutil.which("sleep"), exe)
                argv = [exe, "60"]
                fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
            child = subprocess.Popen(argv, stdin=fd, stdout=subprocess.PIPE,
                                     text=True)
            if fd is not None:
                os.close(fd)
            else:
                self.assertEqual(child.stdout.readline(), "holding\n")
            try:
                yield child.pid
            finally:
                child.kill()
                child.wait()
                child.stdout.close()

    def test_other_processes_that_hold_the_port(self):
        tail = (r"\. Two programs on one port take each other's bytes: end "
                r"the other one first\n")
        refused = (r"!!  COM1 not opened, pinged or scanned: the bytes would "
                   r"land in the other program's terminal or port \(above\)\. "
                   r"Close that program, point PELCOR_COM1 at another port, "
                   r"or give --force\n$")
        with Sim() as sim:
            pts = sim.path[len("/dev/"):].replace("/", "-")
            unit = re.escape(f"serial-getty@{pts}.service")
            # Each holder is named; the port is opened only with --force.
            cases = [
                ("sleep", False, r"\(sleep\)", 0, OPENED),
                ("agetty", False,
                 r"\(agetty\): a serial console that offers a login on it; "
                 rf"stop it with `sudo systemctl stop {unit}` and keep it off "
                 rf"with `sudo systemctl mask {unit}`", 0, OPENED),
                ("python3", True,
                 r"\(python3\), holding the lock the library takes, so "
                 r"InitComm will give 1", 3,
                 r"!!  InitComm\(1\) = 1: COM1 would not open\. .* is locked "
                 r"by another program"),
            ]
            for program, lock, who, status, forced in cases:
                with self.subTest(program), \
                        self.holder(program, sim.path, lock) as pid:
                    for force, after in [([], refused), (["--force"], forced)]:
                        rc, text = doctor(sim.env(), *force)
                        self.assertRegex(text, rf"\n!!  {re.escape(sim.path)} "
                                               rf"is open in {pid} {who}{tail}")
                        self.assertNotRegex(text, rf"\b{sim.proc.pid}\b")
                        self.assertRegex(text, after)
                        if not force:
                            self.assertEqual(rc, 3, text)
                            self.assertNotRegex(text, r"\n..  (InitComm|Ping)"
                                                      r"\(")
                        elif status == 3:
                            self.assertEqual(rc, 3, text)


def link(root, at, to):
    """A relative symbolic link root/at -> root/to, as sysfs has them."""
    at, to = os.path.join(root, at), os.path.join(root, to)
    os.makedirs(os.path.dirname(at), exist_ok=True)
    os.makedirs(to, exist_ok=True)
    os.symlink(os.path.relpath(to, os.path.dirname(at)), at)


USB = "devices/pci0000:00/0000:00:14.0/usb1"
FTDI = USB + "/1-1/1-1:1.0/ttyUSB0"
ACM = USB + "/1-2/1-2:1.0"
UART = "devices/platform/serial8250"
# Since Linux 6.5 a UART's tty hangs below a port and a controller of the
# serial-base bus.
UART_PORT = UART + "/serial8250:0/serial8250:0.1"

# tty folder, {link: target}, {file: text}, driver's line, latency lines.
TREES = {
    "ftdi": (FTDI + "/tty/ttyUSB0", {
        FTDI + "/tty/ttyUSB0/device": FTDI,
        FTDI + "/driver": "bus/usb-serial/drivers/ftdi_sio",
        FTDI + "/subsystem": "bus/usb-serial",
    }, {}, r"ok  ttyUSB0: driver ftdi_sio, an FTDI USB serial adapter\n"),
    "acm": (ACM + "/tty/ttyACM0", {
        ACM + "/tty/ttyACM0/device": ACM,
        ACM + "/driver": "bus/usb/drivers/cdc_acm",
    }, {}, r"ok  ttyACM0: driver cdc_acm, a USB device of the modem class "
           r"\(CDC ACM\)\n"),
    "uart": (UART_PORT + "/tty/ttyS1", {
        UART_PORT + "/tty/ttyS1/device": UART_PORT,
        UART_PORT + "/driver": "bus/serial-base/drivers/port",
        UART_PORT + "/subsystem": "bus/serial-base",
        UART + "/serial8250:0/driver": "bus/serial-base/drivers/ctrl",
        UART + "/serial8250:0/subsystem": "bus/serial-base",
        UART + "/driver": "bus/platform/drivers/serial8250",
    }, {UART_PORT + "/tty/ttyS1/type": "4\n"},
        r"ok  ttyS1: driver serial8250, a built-in UART\n"),
    "no UART": (UART_PORT + "/tty/ttyS1", {
        UART_PORT + "/tty/ttyS1/device": UART_PORT,
        UART_PORT + "/subsystem": "bus/serial-base",
        UART + "/serial8250:0/subsystem": "bus/serial-base",
        UART + "/driver": "bus/platform/drivers/serial8250",
    }, {UART_PORT + "/tty/ttyS1/type": "0\n"},
        r"!!  ttyS1: driver serial8250, a built-in UART, but no UART was "
        r"found behind it \(its type is 0\): this machine has no such port; "
        r"check the path in PELCOR_COM1 .*\n"),
    "console": ("devices/virtual/tty/tty1", {}, {},
                r"!!  tty1 has no hardware behind it \(ROOT/devices/virtual/"
                r"tty/tty1\): a terminal of the kernel's own, such as a "
                r"virtual console, not a serial port; check the path in "
                r"PELCOR_COM1 .*\n"),
    "not a tty": ("devices/virtual/misc/fuse", {}, {},
                  r"!!  ROOT/dev/char/\d+:\d+ is ROOT/devices/virtual/misc/"
                  r"fuse, not a terminal's: not a serial port\n"),
}

LATENCY_16 = (r"!!  latency timer of ttyUSB0: 16 ms \(the FTDI default\), "
              rf"longer than the library's {ONE_BYTE_REPLY_MS} ms reply "
              r"window: the adapter holds short replies back that long\. The "
              r"library asks the driver for low latency when it opens the "
              r"port: see below whether that took\n")
UDEV_RULE = re.escape(
    'a udev rule, e.g. in /etc/udev/rules.d/99-ftdi-latency.rules: '
    'ACTION=="add", SUBSYSTEM=="usb-serial", DRIVER=="ftdi_sio", '
    'ATTR{latency_timer}="1"')


def make_tree(root, device_path, name):
    """A sysfs tree at `root` in which the device number of `device_path`
    leads to the tty of TREES[name]."""
    tty, links, files, _ = TREES[name]
    link(root, f"dev/char/{numbers(device_path)}", tty)
    for at, to in links.items():
        link(root, at, to)
    for at, text in files.items():
        with open(os.path.join(root, at), "w") as f:
            f.write(text)
    return os.path.join(root, tty)


class Sysfs(CliCase):
    def run_on_tree(self, sim, root, pattern):
        """The checks' lines strictly, the ping as the device answers."""
        rc, text = doctor(sim.env(), "--sysfs", root)
        self.assertRegex(text, sim_lines(sim) + r"(ok  .*\n){2}" + pattern)
        self.check_answer((rc, text), 0, ANSWERS + "$")

    def test_drivers(self):
        for name in ["acm", "uart", "no UART", "console", "not a tty"]:
            with self.subTest(name), Sim() as sim, \
                    tempfile.TemporaryDirectory() as root:
                make_tree(root, sim.path, name)
                driver = TREES[name][3].replace("ROOT", re.escape(root))
                self.run_on_tree(sim, root, driver + NOT_FTDI + OPENED)

    def test_ftdi_latency_timer(self):
        for ms in [16, 1]:
            with self.subTest(ms=ms), Sim() as sim, \
                    tempfile.TemporaryDirectory() as root:
                tty = make_tree(root, sim.path, "ftdi")
                with open(os.path.join(tty, "device", "latency_timer"),
                          "w") as f:
                    f.write(f"{ms}\n")
                if ms == 1:
                    latency = (r"ok  latency timer of ttyUSB0: 1 ms, within "
                               rf"the library's {ONE_BYTE_REPLY_MS} ms reply "
                               r"window\n" + OPENED)
                else:
                    # A pseudo-terminal refuses the library's request, and
                    # the file stays as it is.
                    latency = (
                        LATENCY_16 + OPENED +
                        r"!!  latency timer of ttyUSB0: still 16 ms while the "
                        r"library holds the port: its request for low "
                        r"latency did not take, so replies may miss the "
                        rf"{ONE_BYTE_REPLY_MS} ms window\. "
                        r"Set it for good: " + UDEV_RULE + r"; and for now: "
                        r"echo 1 \| sudo tee " + re.escape(root) +
                        r"/bus/usb-serial/devices/ttyUSB0/latency_timer\n")
                self.run_on_tree(sim, root, TREES["ftdi"][3] + latency)

    def test_ftdi_latency_timer_that_the_library_lowered(self):
        # The timer file is a FIFO: the first read gets 16; the second, once
        # the doctor's process holds the port open, gets 1, as from a driver
        # that took the library's request. Each read opens a FIFO of its
        # own: as soon as the first has opened, a second takes the name.
        with Sim() as sim, tempfile.TemporaryDirectory() as root:
            tty = make_tree(root, sim.path, "ftdi")
            timer = os.path.join(tty, "device", "latency_timer")
            os.mkfifo(timer)
            rdev = os.stat(sim.path).st_rdev
            held_at_second_read = []

            def holds_port(pid):
                fds = f"/proc/{pid}/fd"
                with contextlib.suppress(OSError):
                    return any(os.stat(os.path.join(fds, fd)).st_rdev == rdev
                               for fd in os.listdir(fds))
                return False

            def reader(proc):
                """The write end of the FIFO once a reader has opened it."""
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and proc.poll() is None:
                    with contextlib.suppress(OSError):  # no reader yet
                        return os.open(timer, os.O_WRONLY | os.O_NONBLOCK)
                    time.sleep(0.002)
                return None

            def serve(proc):
                fd = reader(proc)
                if fd is None:
                    return
                os.mkfifo(timer + ".next")
                os.rename(timer + ".next", timer)
                os.write(fd, b"16\n")
                os.close(fd)
                fd = reader(proc)
                if fd is None:
                    return
                held_at_second_read.append(holds_port(proc.pid))
                os.write(fd, b"1\n")
                os.close(fd)

            start = time.monotonic()
            proc = subprocess.Popen(
                [harness.PELCOR, "doctor", "--sysfs", root], env=sim.env(),
                text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            server = threading.Thread(target=serve, args=(proc,))
            server.start()
            text, _ = proc.communicate(timeout=60)
            harness.LAST_SPAN = (start, time.monotonic())
            server.join()
            self.assertEqual(held_at_second_read, [True], text)
            self.assertRegex(
                text, LATENCY_16 + OPENED +
                r"ok  latency timer of ttyUSB0: 1 ms while the library holds "
                r"the port: its request for low latency took\. It may not "
                r"last past the adapter's next plug-in; to set it for good: "
                + UDEV_RULE + r"\n")
            self.check_answer((proc.returncode, text), 0, ANSWERS + "$")


@unittest.skipUnless(os.geteuid() == 0,
                     "the checks of access need root to make device nodes "
                     "and to run the command as another user")
class Access(CliCase):
    """The simulated device's pseudo-terminal owned as a real port is, and
    the command run as a user without (or with) its group. (A copy of the
    node elsewhere would not do: a pseudo-terminal opens only from its own
    file system.)"""

    @contextlib.contextmanager
    def node(self, sim, group, mode):
        os.chown(sim.path, 0, grp.getgrnam(group).gr_gid)
        os.chmod(sim.path, mode)
        yield sim.path

    def as_user(self, user, path, groups=None):
        """Runs doctor as `user`, with only its own group, or `groups`."""
        pw = pwd.getpwuid(pwd.getpwnam(user).pw_uid)
        prefix = ["setpriv", f"--reuid={pw.pw_uid}", f"--regid={pw.pw_gid}"]
        prefix += [f"--groups={groups}"] if groups else ["--clear-groups"]
        # No line library: its state file is root's alone.
        env = clean_env(PELCOR_COM1=path)
        env.pop("LD_PRELOAD", None)
        env.pop("PELCOR_SIM_LINES", None)
        return doctor(env, prefix=prefix)

    def test_a_user_without_the_ports_group(self):
        with Sim() as sim, self.node(sim, "dialout", 0o660) as path:
            p = re.escape(path)
            self.check(
                self.as_user("nobody", path), 3,
                rf"\nok  {p} is a character device {numbers(path)}; it does "
                r"not open for you: see the next line\n"
                rf"!!  nobody may not read and write {p} \(root:dialout, mode "
                r"0660\): nobody is not in its group dialout: `sudo usermod "
                r"-aG dialout \$USER`, then log in again\n"
                r"ok  none of the processes you may see has .* open \(`sudo "
                rf"fuser -v {p}` shows those of other users\)\n"
                # The driver, the missing simulated line, the latency timer.
                r"(.*\n){3}"
                r"!!  InitComm\(1\) = 1: COM1 would not open\. .*Permission "
                r"denied\. You need read and write access")

    def test_a_user_in_the_ports_group(self):
        with Sim() as sim, self.node(sim, "dialout", 0o660) as path:
            rc, text = self.as_user("nobody", path, groups="dialout")
            self.assertRegex(text, rf"\nok  {re.escape(path)} is a terminal .*"
                                   rf"\nok  nobody may read and write "
                                   rf"{re.escape(path)}: you are in its group "
                                   r"dialout \(root:dialout, mode 0660\)\n")
            self.check_answer((rc, text), 0, OPENED + ANSWERS + "$")

    def test_a_port_that_no_group_may_open(self):
        with Sim() as sim, self.node(sim, "root", 0o600) as path:
            self.check(
                self.as_user("nobody", path), 3,
                rf"\n!!  nobody may not read and write {re.escape(path)} "
                r"\(root:root, mode 0600\): no group may, so only its owner "
                r"and root may open it; give it a group with a udev rule "
                r"\(GROUP=\"dialout\", MODE=\"0660\"\), then `sudo usermod "
                r"-aG dialout \$USER`\n")

    def test_a_group_that_this_login_session_lacks(self):
        # A user whom /etc/group lists in a group beside its own, logged in
        # (as setpriv makes it) without that group.
        pairs = [(g.gr_name, m) for g in grp.getgrall() for m in g.gr_mem
                 if m in {p.pw_name for p in pwd.getpwall()}
                 and pwd.getpwnam(m).pw_uid != 0]
        if not pairs:
            self.skipTest("/etc/group lists no user in a further group")
        group, user = pairs[0]
        with Sim() as sim, self.node(sim, group, 0o660) as path:
            self.check(
                self.as_user(user, path), 3,
                rf"\n!!  {user} may not read and write {re.escape(path)} "
                rf"\(root:{group}, mode 0660\): the user database puts "
                rf"{user} in the group {group}, but this login session does "
                rf"not have that group yet: log in again \(or run `newgrp "
                rf"{group}` in this shell\)\n")


class Arguments(CliCase):
    def test_command_line(self):
        rc, text = run(["doctor", "--help"])
        self.assertEqual(rc, 0, text)
        self.assertRegex(text, r"Usage: pelcor doctor")
        self.assertRegex(text, r"--sysfs DIR=/sys +the sysfs tree .* for a "
                               r"copied tree or for tests")
        rc, text = run(["--help"])
        self.assertRegex(text, r"\n  doctor +check why a port does not work")
        for args, pattern in [
                (["--speed", "300"], r"--speed 300: the device runs at "
                                     rf"{SPEEDS[0][0]}, .* and "
                                     rf"{SPEEDS[-1][0]} bit/s"),
                (["--port", "5"], r"--port: Value 5 not in range 1 to 4")]:
            with self.subTest(args=args):
                self.check(run(["doctor", *args]), 2, pattern)


if __name__ == "__main__":
    harness.PELCOR = os.path.abspath(sys.argv.pop(1))
    harness.main_with_stall_watch()
