#!/usr/bin/python3
"""`pelcor serve --mqtt` with a mosquitto broker started here, read and
written with mosquitto_sub and mosquitto_pub, and the simulated device on the
far end: counts as they rise and as a late subscriber finds them, writes with
and without --allow-writes (judged by their results and by the frames that
reached the device), the heartbeat, a device that goes silent and comes back,
the gateway's last will and its clean stop, a broker that is down at the
start and one that restarts, a command sent while the gateway was away, and
a login over TLS.

Run: mqtt_test.py PELCOR
"""
import contextlib
import os
import signal
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]

import harness  # noqa: E402
import serve_kit  # noqa: E402
from mqtt_kit import (BROKER, NEED, PASSWORD, READY_S, USER,  # noqa: E402
                      Broker, Sub, pub, retained, tls_files)

WRITES_OFF = "refused: writes are off (start pelcor serve with --allow-writes)"
POLL_FRAMES = {"01", "41"}  # read count and ping: the gateway's polls


@contextlib.contextmanager
def sim_device(*args):
    sim = harness.SimDevice(*args)
    try:
        yield sim
    finally:
        sim.stop()


def writes(sim, since):
    """The frames that reached the device from line `since` on, as their
    bytes, the polls left out."""
    sent = [f.split("  ")[0]
            for f in harness.frames("".join(sim.lines[since:]))]
    return [f for f in sent if f not in POLL_FRAMES]


class MqttTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.tool(BROKER, NEED)
        cls.dir = tempfile.TemporaryDirectory(prefix="pelcor-mqtt-")
        cls.broker = Broker(cls.dir.name, "broker")

    @classmethod
    def tearDownClass(cls):
        cls.broker.kill()
        cls.dir.cleanup()

    def setUp(self):
        self.gateways = []

    def tearDown(self):
        # Also after a failure: a gateway left running would poll the next
        # test's device when its pseudo-terminal takes the same number.
        for g in self.gateways:
            g.stop()

    def serve(self, sim, mqtt, name, *args):
        """`pelcor serve` on the simulated COM1 with --mqtt `mqtt`."""
        g = serve_kit.Gateway(sim.sim.env(), "--port", "1", "--mqtt", mqtt,
                              "--name", name, *args)
        self.gateways.append(g)
        return g

    def gateway(self, sim, broker, name, *args):
        """The same, connected to `broker`."""
        g = self.serve(sim, f"127.0.0.1:{broker.port}", name, *args)
        self.assertIsNotNone(g.await_line(r"^MQTT: connected to ", 0,
                                          timeout=READY_S), g.text())
        return g

    def topic(self, name, leaf):
        return f"pelcor/{name}/com1/{leaf}"

    def check_in_time(self, got, want, start, end, what):
        """`got` must be `want` unless a stall overlapped start..end: a
        device not run for a poll's timeout is taken as silent for a poll."""
        if not harness.STALLS.in_time(got == want, start, end, what):
            self.assertEqual(got, want, what)

    def test_counts_rise_and_stay_for_late_subscribers(self):
        with sim_device("--motion", "50") as sim, \
                Sub(self.broker, "pelcor/rise/#") as sub:
            start = time.monotonic()
            g = self.gateway(sim, self.broker, "rise")
            count = self.topic("rise", "count")
            self.assertIsNotNone(sub.await_message(count))
            time.sleep(1)
            g.stop()
            end = time.monotonic()
            self.assertIsNotNone(sub.await_message("pelcor/rise/status",
                                                   "offline"))
            counts = sub.payloads(count)
            for c in counts:
                self.assertRegex(c, r"^-?\d+$")
            values = [int(c) for c in counts]
            self.assertGreater(len(values), 5, counts)
            self.assertEqual(values, sorted(values), "counts went back")
            self.assertGreater(values[-1], values[0])
            # Count 0 or more, compare value 0: the compare output is on.
            self.assertEqual(sub.payloads(self.topic("rise", "compare")),
                             ["1"])
            self.assertRegex(sub.payloads(self.topic("rise", "since"))[0],
                             r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertEqual(sub.payloads("pelcor/rise/status"),
                             ["online", "offline"])
            self.check_in_time(sub.payloads(self.topic("rise", "status")),
                               ["online", "offline"], start, end,
                               "COM1's status")
        # A late subscriber finds the last count and a clean stop's offline.
        self.assertEqual(retained(self.broker, count), counts[-1])
        self.assertEqual(retained(self.broker, self.topic("rise", "status")),
                         "offline")
        self.assertEqual(retained(self.broker, "pelcor/rise/status"),
                         "offline")

    def test_writes_reach_the_device_and_are_answered(self):
        done = r"(done|failed: the device did not answer)"
        cases = [  # topic, payload, result, frames
            ("set/position", "1000", "set/position 1000: " + done,
             ["66 04", "66 01", "44 E8", "44 03", "44 00", "66 08"]),
            ("set/compare", "0x100000", "set/compare 0x100000: " + done,
             ["66 01", "44 00", "44 00", "44 10"]),
            ("set/multiplier", "4", "set/multiplier 4: " + done, ["66 C3"]),
            ("reset", "whatever", "reset: " + done, ["66 04"]),
            ("set/position", "abc", "set/position abc: refused: not a number"
             r" \(decimal, or hex after 0x\)", []),
            ("set/position", "0x1000000", "set/position 0x1000000: refused: "
             "not a value the device takes", []),
            # Past 32 bits: not taken as its low bits (100).
            ("set/position", "0x100000064", "set/position 0x100000064: "
             "refused: not a value the device takes", []),
            ("set/multiplier", "3", "set/multiplier 3: refused: not a value "
             "the device takes", []),
            ("set/compare", "7" * 65, "set/compare: refused: a payload over 64"
             " bytes is not read", []),
        ]
        with sim_device() as sim, \
                Sub(self.broker, "pelcor/w/#") as sub:
            g = self.gateway(sim, self.broker, "w", "--allow-writes")
            first = sim.mark()
            for leaf, payload, result, frames in cases:
                with self.subTest(leaf=leaf, payload=payload[:10]):
                    line, at = sim.mark(), sub.mark()
                    start = time.monotonic()
                    pub(self.broker, self.topic("w", leaf), payload)
                    i = sub.await_message(self.topic("w", "result"), ".*", at)
                    end = time.monotonic()
                    self.assertIsNotNone(i, "no result")
                    got = sub.messages[i][2]
                    self.assertRegex(got, "^" + result + "$")
                    if frames:
                        # The frames are judged whatever the device answered.
                        self.assertIsNotNone(sim.await_line(
                            r"^\s+[\d.]+  " + frames[-1] + " ", line))
                        self.check_in_time(got.split(": ")[1], "done", start,
                                           end, f"{leaf} {payload}")
                    self.assertEqual(writes(sim, line), frames)
            # A port the gateway does not serve.
            at = sub.mark()
            pub(self.broker, "pelcor/w/com3/reset", "")
            i = sub.await_message("pelcor/w/com3/result", since=at)
            self.assertEqual(sub.messages[i][2], "reset: refused: this gateway"
                             " does not serve the port")
            # The preset shows as the count, and a compare value above the
            # count turns the compare output off.
            self.assertIn("1000", sub.payloads(self.topic("w", "count")))
            self.assertEqual(sub.payloads(self.topic("w", "compare"))[-1], "0")
            g.stop()
            # Nothing came late.
            self.assertEqual(writes(sim, first),
                             [f for *_, frames in cases for f in frames])

    def test_every_write_is_refused_without_allow_writes(self):
        with sim_device() as sim, \
                Sub(self.broker, "pelcor/ro/com1/result") as sub:
            g = self.gateway(sim, self.broker, "ro")
            line = sim.mark()
            for leaf, payload in [("set/position", "5"), ("set/compare", "5"),
                                  ("set/multiplier", "2"), ("reset", "")]:
                at = sub.mark()
                pub(self.broker, self.topic("ro", leaf), payload)
                i = sub.await_message(self.topic("ro", "result"), since=at)
                self.assertIsNotNone(i, leaf)
                self.assertEqual(sub.messages[i][2],
                                 f"{leaf}{' ' + payload if payload else ''}: "
                                 + WRITES_OFF)
            g.stop()
            self.assertEqual(writes(sim, line), [])

    def test_heartbeat_republishes_an_unchanged_count(self):
        with sim_device() as sim, \
                Sub(self.broker, "pelcor/hb/com1/count") as sub:
            g = self.gateway(sim, self.broker, "hb", "--heartbeat", "1")
            count = self.topic("hb", "count")
            first = sub.await_message(count)
            self.assertIsNotNone(first)
            time.sleep(3.2)
            g.stop()
            # At 0, 1, 2 and 3 s, not at every poll.
            got = sub.payloads(count, first)
            self.assertEqual(set(got), {"0"})
            self.assertTrue(3 <= len(got) <= 6, got)

    def test_a_silent_device_goes_offline_and_its_count_stays(self):
        with sim_device("--motion", "50") as sim, \
                Sub(self.broker, "pelcor/quiet/com1/#") as sub:
            # A heartbeat would republish a stale count while it is stopped.
            g = self.gateway(sim, self.broker, "quiet", "--heartbeat", "1")
            status, count = (self.topic("quiet", leaf)
                             for leaf in ("status", "count"))
            self.assertIsNotNone(sub.await_message(count))
            mark = sub.mark()
            os.kill(sim.sim.proc.pid, signal.SIGSTOP)
            try:
                off = sub.await_message(status, "offline", mark)
                self.assertIsNotNone(off, "never offline")
                time.sleep(2)
            finally:
                os.kill(sim.sim.proc.pid, signal.SIGCONT)
            on = sub.await_message(status, "online", off)
            self.assertIsNotNone(on, "never back online")
            self.assertIsNotNone(sub.await_message(count, since=on))
            self.assertEqual(sub.payloads(count, off, on), [])
            # Each change of status comes after its time.
            topics = [t for _, t, _ in sub.messages]
            self.assertEqual(topics[off - 1], self.topic("quiet", "since"))
            self.assertEqual(topics[on - 1], self.topic("quiet", "since"))
            self.assertIsNotNone(g.await_line(r"^COM1: no answer", 0))
            g.stop()

    def test_the_last_will_says_a_killed_gateway_is_offline(self):
        with sim_device() as sim, \
                Sub(self.broker, "pelcor/will/status") as sub:
            g = self.gateway(sim, self.broker, "will")
            self.assertIsNotNone(sub.await_message("pelcor/will/status",
                                                   "online"))
            g.stop(signal.SIGKILL)
            self.assertIsNotNone(sub.await_message("pelcor/will/status",
                                                   "offline"))
        self.assertEqual(retained(self.broker, "pelcor/will/status"),
                         "offline")

    def test_a_command_sent_while_the_gateway_was_away_is_made(self):
        # The broker keeps the gateway's session and its subscriptions (a
        # fixed client id, a persistent session) and queues a QoS 1 command
        # for it until it comes back.
        with sim_device() as sim:
            self.gateway(sim, self.broker, "away", "--allow-writes").stop()
            pub(self.broker, self.topic("away", "set/position"), "777")
            with Sub(self.broker, "pelcor/away/com1/result") as sub:
                line = sim.mark()
                g = self.gateway(sim, self.broker, "away", "--allow-writes")
                self.assertIsNotNone(sub.await_message(
                    self.topic("away", "result"),
                    r"set/position 777: (done|failed: the device did not "
                    r"answer)"))
                g.stop()
            self.assertIsNotNone(sim.await_line(r"66 08 +transfer to count "
                                                r"-> 777", line))

    def test_a_broker_down_or_restarted_is_found_and_told_everything(self):
        broker = Broker(self.dir.name, "restarted")
        broker.kill()
        try:
            with sim_device("--motion", "50") as sim:
                # Down at the start: the gateway serves all the same, and
                # keeps trying.
                g = self.serve(sim, f"127.0.0.1:{broker.port}", "back")
                self.assertIsNotNone(g.await_line(
                    rf"^MQTT: cannot connect to 127.0.0.1:{broker.port} "
                    r"\(Connection refused\); trying again$", 0), g.text())
                broker.start()
                self.assertIsNotNone(g.await_line(r"^MQTT: connected to ", 0,
                                                  timeout=READY_S), g.text())
                with Sub(broker, "pelcor/back/#") as sub:
                    self.assertIsNotNone(sub.await_message(
                        self.topic("back", "status"), "online"))
                mark = g.mark()
                broker.kill()
                self.assertIsNotNone(g.await_line(r"^MQTT: lost the broker ",
                                                  mark, timeout=READY_S))
                start = time.monotonic()
                broker.start()
                self.assertIsNotNone(g.await_line(r"^MQTT: connected to ",
                                                  mark, timeout=READY_S),
                                     g.text())
                # A broker that kept nothing is told it all again.
                with Sub(broker, "pelcor/back/#") as sub:
                    self.assertIsNotNone(sub.await_message(
                        self.topic("back", "count"), r"\d+"))
                    for topic, payload in [
                            ("pelcor/back/status", "online"),
                            (self.topic("back", "compare"), "1")]:
                        self.assertEqual(retained(broker, topic), payload)
                    status = retained(broker, self.topic("back", "status"))
                    self.check_in_time(status, "online", start,
                                       time.monotonic(), "COM1's status")
                g.stop()
        finally:
            broker.kill()

    def test_login_over_tls(self):
        d = self.dir.name
        ca, server, stranger, password = tls_files(d)

        def settings(port):
            # The certificate names 127.0.0.1 alone: 127.0.0.2 is the same
            # broker under a name it does not have.
            lines = []
            for address in ("127.0.0.1", "127.0.0.2"):
                lines += [f"listener {port} {address}", f"cafile {ca}",
                          f"certfile {server}.crt", f"keyfile {server}.key"]
            return lines + ["allow_anonymous false",
                            f"password_file {password}"]

        broker = Broker(d, "tls", settings)
        port = broker.port
        secret = os.path.join(d, "secret")
        with open(secret, "w", encoding="utf-8") as f:
            f.write(PASSWORD + "\n")
        tls = ["--cafile", ca, "-u", USER, "-P", PASSWORD]
        login = ["--mqtt-user", USER, "--mqtt-password-file", secret,
                 "--mqtt-cafile", ca]
        try:
            with sim_device() as sim, \
                    Sub(broker, "pelcor/#", tls=tls) as sub:
                g = self.gateway(sim, broker, "tls", *login)
                self.assertIsNotNone(sub.await_message(
                    self.topic("tls", "count"), "0"))
                g.stop()
                refused = [  # name, host, options, the reason it says
                    ("nopw", "127.0.0.1", login[:2] + login[4:],
                     r"Connection Refused: not authori[sz]ed"),
                    ("stranger", "127.0.0.1",
                     login[:4] + ["--mqtt-cafile", stranger],
                     r"certificate verify failed"),
                    ("misnamed", "127.0.0.2", login,
                     r"certificate verify failed"),
                ]
                for name, host, options, reason in refused:
                    with self.subTest(name):
                        g = self.serve(sim, f"{host}:{port}", name, *options)
                        line = g.await_line(r"^MQTT: ", 0, timeout=READY_S)
                        g.stop()
                        self.assertRegex(line or "", r"^MQTT: cannot connect "
                                         rf"to {host}:{port} \(.*{reason}")
                        self.assertNotRegex(g.text(), "connected to")
                        self.assertEqual([t for _, t, _ in sub.messages
                                          if t.startswith(f"pelcor/{name}/")],
                                         [])
        finally:
            broker.kill()


if __name__ == "__main__":
    harness.PELCOR = sys.argv.pop(1)
    harness.main_with_stall_watch(bound_s=240)  # ctest gives 300
