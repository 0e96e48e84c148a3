"""What the gateway's tests share: `pelcor serve` started on the simulated
device's line, its printed lines read as they come (the Modbus port it
listens on, each device coming and going), and stopped as a user stops it.
Only Python's standard library; the peers (mbpoll, pymodbus, mosquitto) are
the tests' own business.
"""
import re
import signal
import subprocess
import threading
import time

import harness


class Gateway:
    """`pelcor serve ARGS` with `env` (the simulated line's), until stop()."""

    def __init__(self, env, *args):
        self.proc = subprocess.Popen([harness.PELCOR, "serve", *args], env=env,
                                     text=True, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.await_line(r"^serving |^pelcor: |error", 0, timeout=10):
            self.stop()
            raise AssertionError("pelcor serve did not start:\n" + self.text())
        found = self.await_line(r"^Modbus TCP on .*:(\d+)$", 0, timeout=0)
        self.modbus_port = (int(re.search(r":(\d+)$", found).group(1))
                            if found else None)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def text(self):
        return "\n".join(self.lines)

    def mark(self):
        return len(self.lines)

    def await_line(self, pattern, since, timeout=5.0):
        """The first line from `since` on that matches `pattern`; None when
        none came within `timeout`."""
        give_up = time.monotonic() + timeout
        while True:
            for line in self.lines[since:]:
                if re.search(pattern, line):
                    return line
            if time.monotonic() >= give_up or self.proc.poll() is not None:
                for line in self.lines[since:]:
                    if re.search(pattern, line):
                        return line
                return None
            time.sleep(0.01)

    def stop(self, sig=signal.SIGINT):
        """Stops it as Ctrl-C does; its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=5)
        self.proc.stdout.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
