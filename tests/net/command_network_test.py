"""The pelcor command on ports that are serial device servers: every main
path of the command through `pelcor sim --rfc2217` (the same table as
against the simulator's pseudo-terminal, tests/cli/command_test.py), and
`pelcor doctor` and `pelcor scan`. Doctor: every step of its checks (address, connection, agreement to RFC 2217, the answer to a
command, the modem lines) in both of its answers, against scripted servers
(tests/support/rfc2217_device_server.py) that play a device answering a
ping, and
the reason that `pelcor read` gives when such a port will not open. Scan:
a raw TCP bridge is tried at its one speed only.

Run: command_network_test.py PELCOR.
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "cli"))
import harness  # noqa: E402
from command_test import check_main_paths  # noqa: E402
from harness import CliCase, Sim, clean_env, run  # noqa: E402
from line_oracle import ONE_BYTE_REPLY_MS, OPENING_SPEED  # noqa: E402
from rfc2217_device_server import DeviceServer  # noqa: E402

# CTS off, DSR on: so that CTS is told apart from DSR.
DSR_ONLY = 0x20
PINGS = rf"ok  Ping\(1\) = 1: the device on COM1 answers at {OPENING_SPEED} bit/s\n"


def doctor(url):
    return run(["doctor"], env=clean_env(PELCOR_COM1=url), timeout=60)


class ServersTest(CliCase):
    def expect(self, url, status, *lines):
        # The checks up to the ping rest on the server answering within
        # the library's windows; a refusal does not.
        judge = self.check_answer if status == 0 else self.check
        judge(doctor(url), status, "^" + "".join(lines))

    def test_each_script_of_server(self):
        cases = {
            "agree": (0, [
                r"ok  the server agreed to RFC 2217 in [\d.]+ ms\n",
                r"ok  the server answers a command in [\d.]+ ms, well within "
                rf"the library's {ONE_BYTE_REPLY_MS} ms window for the "
                r"device's replies\n",
                r"ok  the server reports the modem lines: CTS \(the compare "
                r"output\) is off\n",
                r"ok  InitComm\(1\) = 0: .*\n", PINGS]),
            "no-modem": (0, [
                r"ok  the server agreed .*\n", r"ok  the server answers .*\n",
                r"!!  the server did not report the modem lines within 1 s, "
                r"so PassedCompare and watch-compare cannot work through "
                r"it\n",
                r"ok  InitComm\(1\) = 0: .*\n", PINGS]),
            "refuse": (3, [
                r"!!  the server refused RFC 2217 \(it said DONT "
                r"COM-PORT-OPTION\): .*\n",
                r"!!  InitComm\(1\) = 1: COM1 would not open\. .*: the "
                r"server refused RFC 2217"]),
            "silent": (3, [
                r"!!  the server did not agree to RFC 2217 within 2 s: it "
                r"may be a raw TCP bridge \(name it tcp://\) .*\n",
                r"!!  InitComm\(1\) = 1: COM1 would not open\."]),
        }
        for script, (status, lines) in cases.items():
            with self.subTest(script):
                server = DeviceServer(script=script, modem_state=DSR_ONLY)
                try:
                    url = re.escape(server.url)
                    self.expect(server.url, status,
                                rf"ok  COM1 is {url} \(from PELCOR_COM1\): a "
                                r"serial device server spoken to over RFC "
                                r"2217, at 127\.0\.0\.1 port \d+\n",
                                r"ok  connected to 127\.0\.0\.1 port \d+ in "
                                r"[\d.]+ ms\n", *lines)
                finally:
                    server.close()

    def test_a_raw_bridge(self):
        server = DeviceServer(script="raw")
        try:
            self.expect(server.url, 0,
                        r"ok  COM1 is tcp://.* a raw TCP bridge, which "
                        r"carries the bytes alone, at 127\.0\.0\.1 port \d+\n",
                        r"ok  connected .*\n",
                        r"--  a raw bridge cannot change the line's speed "
                        rf"\(only {OPENING_SPEED} bit/s is taken, so "
                        r"ChangeBaud fails\) and carries no modem lines .*\n",
                        r"ok  InitComm\(1\) = 0: .*\n", PINGS)
        finally:
            server.close()

    def test_addresses_that_reach_no_server(self):
        # A port nobody listens on: one that was free a moment ago.
        server = DeviceServer()
        server.close()
        cases = [
            (server.url, r"!!  nothing listens on 127\.0\.0\.1 port "
                           r"\d+: is the server running, and is that its "
                           r"port\?\n"),
            ("rfc2217://no-such-host.invalid:2217",
             r"!!  there is no host no-such-host\.invalid: check the name\n"),
            ("rfc2217://127.0.0.1", r"!!  COM1 is rfc2217://127\.0\.0\.1 "
                                    r"\(from PELCOR_COM1\): that is not a "
                                    r"server's address: .*\n"),
        ]
        for url, line in cases:
            with self.subTest(url):
                code, out = doctor(url)
                self.assertEqual(code, 3, out)
                self.assertRegex(out, line, out)
                self.assertRegex(out, r"!!  InitComm\(1\) = 1: ", out)
                # `pelcor read` gives the same reason.
                code, out = run(["read"], env=clean_env(PELCOR_COM1=url))
                self.assertNotEqual(code, 0, out)
                self.assertNotIn("No such file", out)


class SimServerTest(CliCase):
    def test_each_subcommand_through_the_simulators_server(self):
        check_main_paths(self, "--rfc2217", "0")

    def test_doctor_through_the_simulators_server(self):
        with Sim("--rfc2217", "0") as sim:
            self.assertRegex(sim.path, r"^rfc2217://127\.0\.0\.1:\d+$")
            self.check_answer(run(["doctor"], sim.env()), 0,
                              r"ok  the server agreed to RFC 2217 .*\n"
                              r"ok  the server answers a command in .*\n"
                              r"ok  the server reports the modem lines: CTS "
                              r"\(the compare output\) is on\n"
                              r"ok  InitComm\(1\) = 0: .*\n" + PINGS)


class ScanTest(CliCase):
    def test_scan(self):
        cases = [
            ("raw", "tcp", 0, r"^COM1: a device answers at "
                              rf"{OPENING_SPEED} bit/s "),
            ("silent", "tcp", 1, rf"^COM1: no answer at {OPENING_SPEED} "
                                 r"bit/s, the one speed that a raw TCP "
                                 r"bridge \(tcp://127\.0\.0\.1:\d+ "
                                 r"\(from PELCOR_COM1\)\) carries\n"),
            ("agree", "rfc2217", 0, r"^COM1: a device answers at "
                                    rf"{OPENING_SPEED} bit/s "),
        ]
        for script, scheme, status, pattern in cases:
            with self.subTest(script):
                server = DeviceServer(script=script)
                try:
                    url = scheme + server.url[server.url.index(":"):]
                    env = clean_env(PELCOR_COM1=url)
                    result = run(["scan", "--port", "1"], env=env)
                    judge = self.check_answer if status == 0 else self.check
                    judge(result, status, pattern)
                    if script == "silent":  # one ping, at its one speed
                        self.assertEqual(server.connections(), [b"\x41"])
                finally:
                    server.close()


if __name__ == "__main__":
    harness.PELCOR = sys.argv.pop(1)
    harness.main_with_stall_watch()
