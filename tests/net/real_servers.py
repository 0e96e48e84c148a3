"""What real_servers_test.py stands on: `pelcor sim` with its trace read as
it comes, two serial device servers that others wrote (ser2net and the
RFC 2217 server example of pyserial) started on its pseudo-terminal, and the
fourteen exports of libpelcor.so called through ctypes, each call bounded.
Only Python's standard library.
"""
import ctypes
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import export_list
import harness

PYSERIAL_EXAMPLE = "/usr/share/doc/python3-serial/examples/rfc2217_server.py"
SKIP = 77  # the test's exit status when its server is not installed
READY_S = 10  # for a server to listen, or to take the next connection


class Server:
    """A serial device server process on the simulated line, its output in
    a file, serving RFC 2217 on `port` (and `raw_port`, when it has one)."""

    raw_port = None

    def __init__(self, argv, env, port, workdir):
        self.port = port
        self.log_path = os.path.join(workdir, "server.log")
        with open(self.log_path, "w", encoding="utf-8") as log:
            self.proc = subprocess.Popen(argv, env=env, stdout=log,
                                         stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
        give_up = time.monotonic() + READY_S
        while not harness.listening(port):
            if self.proc.poll() is not None or time.monotonic() > give_up:
                raise AssertionError(f"{argv[0]} did not listen on {port}:\n"
                                     + self.log())
            time.sleep(0.02)

    def url(self, scheme="rfc2217"):
        port = self.raw_port if scheme == "tcp" else self.port
        return f"{scheme}://127.0.0.1:{port}"

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def await_next_connection(self):
        """Waits until the server takes a connection again after a client
        left."""

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class Ser2net(Server):
    """ser2net in the foreground with a configuration of its own: RFC 2217
    on one port, a raw bridge on another, both to the simulated line. It
    reads the modem lines once a second (gensio's serial device polls
    TIOCMGET on a one-second timer; no option changes that)."""

    name = "ser2net"

    def __init__(self, program, tty, env, workdir):
        port, self.raw_port = harness.free_port(), harness.free_port()
        config = os.path.join(workdir, "ser2net.yaml")
        with open(config, "w", encoding="utf-8") as f:
            for name, accepter, p in (("rfc2217", "telnet(rfc2217),tcp", port),
                                      ("raw", "tcp", self.raw_port)):
                f.write(f"connection: &{name}\n"
                        f"  accepter: {accepter},127.0.0.1,{p}\n"
                        f"  connector: serialdev,{tty},9600n81,local\n")
        # -n: in the foreground; -u: no UUCP lock files (the pseudo-terminal
        # is the test's own); -P: its pid file in the test's directory; -p:
        # its control port, which tells when a connection has closed.
        self.control_port = harness.free_port()
        super().__init__([program, "-n", "-u", "-c", config, "-P",
                          os.path.join(workdir, "ser2net.pid"), "-p",
                          f"127.0.0.1,{self.control_port}"],
                         env, port, workdir)
        give_up = time.monotonic() + READY_S
        while not (harness.listening(self.raw_port) and harness.listening(self.control_port)):
            if time.monotonic() > give_up:
                raise AssertionError("ser2net did not listen:\n" + self.log())
            time.sleep(0.02)

    def await_next_connection(self):
        """ser2net turns a client away while the last one's connection (to
        either port) still closes: waits until both show no client and the
        line closed, as its control port's `showshortport` says."""
        give_up = time.monotonic() + READY_S
        with socket.create_connection(("127.0.0.1", self.control_port),
                                      timeout=READY_S) as control:
            while True:
                control.sendall(b"showshortport\r\n")
                text = b""
                while not text.endswith(b"-> "):
                    text += control.recv(4096)
                rows = [row.split() for row in text.decode().splitlines()
                        if row.startswith(("rfc2217 ", "raw "))]
                if len(rows) == 2 and all(r[3] == "unconnected" and
                                          r[-1] == "offline" for r in rows):
                    return
                if time.monotonic() > give_up:
                    raise AssertionError("ser2net kept a connection:\n"
                                         + text.decode())
                time.sleep(0.02)


class PyserialServer(Server):
    """pyserial's example RFC 2217 server. It serves one client at a time,
    reads the modem lines once a second, and takes the next client only
    after its reader thread has seen its 3 s read timeout."""

    name = "pyserial"

    def __init__(self, script, tty, env, workdir):
        port = harness.free_port()
        super().__init__(["/usr/bin/python3", script, "-p", str(port), tty],
                         env, port, workdir)

    def await_next_connection(self):
        give_up = time.monotonic() + READY_S
        while time.monotonic() < give_up:
            text = self.log()
            if text.count("Disconnected") >= text.count("Connected by"):
                return
            time.sleep(0.05)
        raise AssertionError("the pyserial server never let the client go:\n"
                             + self.log())


def find_ser2net():
    return shutil.which("ser2net", path=os.environ.get("PATH", "") +
                        ":/usr/sbin:/sbin")


def find_pyserial_server(workdir):
    """The example script; None when pyserial itself is not installed.
    Where dpkg left out /usr/share/doc, the script comes from the package
    file, unpacked into `workdir`."""
    probe = subprocess.run(["/usr/bin/python3", "-c", "import serial.rfc2217"],
                           capture_output=True)
    if probe.returncode != 0:
        return None
    if os.path.exists(PYSERIAL_EXAMPLE):
        return PYSERIAL_EXAMPLE
    got = subprocess.run("apt-get download python3-serial && "
                         "dpkg -x python3-serial_*.deb unpacked",
                         shell=True, cwd=workdir, capture_output=True,
                         text=True)
    script = os.path.join(workdir, "unpacked", PYSERIAL_EXAMPLE.lstrip("/"))
    if got.returncode != 0 or not os.path.exists(script):
        raise AssertionError(
            f"pyserial is installed but {PYSERIAL_EXAMPLE} is not, and "
            "`apt-get download python3-serial` did not give it:\n"
            + got.stdout + got.stderr)
    return script


class CallHung(Exception):
    pass


class Library:
    """libpelcor.so through ctypes: the fourteen exports bound from the
    tests' own list, every argument and result a 32-bit integer. call()
    bounds each call; called notes which exports ran."""

    def __init__(self, path):
        self.dll = ctypes.CDLL(path, use_errno=True)
        self.fn = {}
        for _, name, argc in export_list.EXPORTS:
            f = getattr(self.dll, name)
            f.argtypes = [ctypes.c_int32] * argc
            f.restype = ctypes.c_int32
            self.fn[name] = f
        self.called = set()

    def call(self, name, *args, bound=5.0):
        """(result, errno after it, start, end); a call that has not
        returned after `bound` seconds ends the run, since it holds the
        library's call lock for ever."""
        out = {}

        def run():
            ctypes.set_errno(0)
            out["start"] = time.monotonic()
            out["result"] = self.fn[name](*args)
            out["end"] = time.monotonic()
            out["errno"] = ctypes.get_errno()

        worker = threading.Thread(target=run, daemon=True)
        worker.start()
        worker.join(bound)
        if worker.is_alive():
            print(f"FAIL: {name}{args} did not return within {bound} s",
                  file=sys.stderr)
            sys.stderr.flush()
            os._exit(1)
        self.called.add(name)
        return out["result"], out["errno"], out["start"], out["end"]

    def median_ms(self, name, args_of, count):
        """The median time of `count` calls, args_of(i) giving the
        arguments of the i-th, unbounded (the calls were judged before)."""
        f, times = self.fn[name], []
        for i in range(count):
            args = args_of(i)
            start = time.perf_counter()
            f(*args)
            times.append(time.perf_counter() - start)
        self.called.add(name)
        times.sort()
        return times[count // 2] * 1e3


def workdir():
    return tempfile.mkdtemp(prefix="pelcor-real-servers-")
