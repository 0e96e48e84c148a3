"""What the MQTT test stands on: mosquitto started with a configuration of
its own, its clients mosquitto_sub and mosquitto_pub as a user runs them,
and a test certificate authority made with openssl. Only Python's standard
library.
"""
import os
import re
import subprocess
import threading
import time

import harness

BROKER = "/usr/sbin/mosquitto"
NEED = "apt-get install mosquitto mosquitto-clients"
READY_S = 10  # for a broker to listen, a client to subscribe
MESSAGE_S = 5  # for an awaited message
USER, PASSWORD = "gw", "s3cret"  # the login that tls_files() makes


def plain(port):
    return [f"listener {port} 127.0.0.1", "allow_anonymous true",
            "persistence false"]


class Broker:
    """mosquitto with the settings that `settings(port)` gives, in a
    configuration of its own in `workdir`, its log in a file; start() again
    after kill() takes the same port."""

    def __init__(self, workdir, tag, settings=plain):
        self.port = harness.free_port()
        self.log_path = os.path.join(workdir, tag + ".log")
        self.conf = os.path.join(workdir, tag + ".conf")
        with open(self.conf, "w", encoding="utf-8") as f:
            # Started as root, mosquitto would switch to its own user, who
            # cannot read this folder.
            if os.geteuid() == 0:
                f.write("user root\n")
            f.write("".join(line + "\n" for line in settings(self.port)))
        self.proc = None
        self.start()

    def start(self):
        with open(self.log_path, "a", encoding="utf-8") as log:
            self.proc = subprocess.Popen([BROKER, "-c", self.conf],
                                         stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
        give_up = time.monotonic() + READY_S
        while not harness.listening(self.port):
            if self.proc.poll() is not None or time.monotonic() > give_up:
                self.kill()
                raise AssertionError("mosquitto did not listen:\n"
                                     + self.log())
            time.sleep(0.02)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def client_args(broker, tls=()):
    return ["-h", "127.0.0.1", "-p", str(broker.port), *tls]


class Sub:
    """mosquitto_sub on `topics` at QoS 1, each message as (retained,
    topic, payload) as it comes; subscribed once constructed (it has
    received a retained probe, which comes after the subscription)."""

    PROBE = "pelcor-test/probe"

    def __init__(self, broker, *topics, tls=()):
        pub(broker, self.PROBE, "here", tls, retain=True)
        args = [harness.tool("mosquitto_sub", NEED), *client_args(broker, tls),
                "-q", "1", "-F", "%r %t %p", "-t", self.PROBE]
        for t in topics:
            args += ["-t", t]
        self.proc = subprocess.Popen(args, text=True, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.messages, self.other = [], []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if self.await_message(self.PROBE, timeout=READY_S) is None:
            self.stop()
            raise AssertionError("mosquitto_sub did not subscribe:\n"
                                 + "\n".join(self.other))

    def _read(self):
        for line in self.proc.stdout:
            m = re.fullmatch(r"([01]) (\S+) (.*)", line.rstrip("\n"))
            if m:
                self.messages.append((m[1] == "1", m[2], m[3]))
            else:
                self.other.append(line)

    def mark(self):
        return len(self.messages)

    def await_message(self, topic, pattern=".*", since=0, timeout=MESSAGE_S):
        """The index of the first message from `since` on of `topic` with a
        payload matching `pattern`; None when none came within `timeout`."""
        give_up = time.monotonic() + timeout
        while True:
            for i, (_, t, p) in enumerate(self.messages[since:], since):
                if t == topic and re.fullmatch(pattern, p):
                    return i
            if time.monotonic() > give_up:
                return None
            time.sleep(0.01)

    def payloads(self, topic, since=0, until=None):
        return [p for _, t, p in self.messages[since:until] if t == topic]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=READY_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=5)
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def pub(broker, topic, payload, tls=(), retain=False):
    """Publishes at QoS 1; returns once the broker has taken it."""
    subprocess.run([harness.tool("mosquitto_pub", NEED),
                    *client_args(broker, tls), "-q", "1", "-t", topic, "-m",
                    payload, *(["-r"] if retain else [])], check=True,
                   timeout=READY_S)


def retained(broker, topic, tls=()):
    """What a late subscriber finds on `topic` at once: the retained
    payload, or None."""
    got = subprocess.run([harness.tool("mosquitto_sub", NEED),
                          *client_args(broker, tls), "-t", topic, "-C", "1",
                          "-W", "1", "-F", "%r %p"], capture_output=True,
                         text=True, timeout=READY_S)
    m = re.fullmatch(r"1 (.*)\n", got.stdout)
    return m[1] if m else None


def tls_files(d):
    """A test CA and the broker's certificate from it, for 127.0.0.1
    alone; another CA that signed nothing; a password file for USER."""
    openssl = harness.tool("openssl", "apt-get install openssl")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-nodes"]

    def run(*args):
        subprocess.run([openssl, *args], check=True, capture_output=True,
                       cwd=d)

    for ca in ("ca", "stranger"):
        run("req", "-x509", *ec, "-keyout", ca + ".key", "-out",
            ca + ".crt", "-days", "2", "-subj", "/CN=pelcor test " + ca)
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1")
    with open(os.path.join(d, "san"), "w", encoding="utf-8") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey",
        "ca.key", "-CAcreateserial", "-out", "server.crt", "-days", "2",
        "-extfile", "san")
    password = os.path.join(d, "passwd")
    subprocess.run([harness.tool("mosquitto_passwd", NEED), "-b", "-c",
                    password, USER, PASSWORD], check=True,
                   capture_output=True)
    return (os.path.join(d, "ca.crt"), os.path.join(d, "server"),
            os.path.join(d, "stranger.crt"), password)
