#!/usr/bin/python3
"""`pelcor serve --modbus` against Modbus clients that others wrote (mbpoll,
pymodbus) and frames built here byte by byte, with `pelcor sim` on the
serial line. The map is written out in modbus_kit.py as docs/serve.md
gives it; values are judged against the device: its trace shows what
reached it, and counts are the literals it was preset to. Then what no client should be able to do:
garbage, cut and oversized frames, a flood of requests, more connections
than are served, a client gone before its write is done, a device that
falls silent and comes back, and the gateway stopped while writes wait.

Run: modbus_test.py PELCOR
"""
import os
import signal
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]

import harness  # noqa: E402
import modbus_kit  # noqa: E402
from modbus_kit import (  # noqa: E402
    AGE_IR, ANSWERS_DI, COMPARE_DI, COMPARE_HR, COUNT_IR, INTERVAL_IR,
    INTERVAL_MS, MISSED_IR, MOST_CLIENTS, MULTIPLIER_HR, PRESET_HR, SERVED_DI,
    START_COUNT, START_WORDS, GatewayCase, Raw, closed_by_peer, frame, pdu,
    vm_rss_kib, write_coils, write_registers)
from pymodbus.client import ModbusTcpClient  # noqa: E402


class WritesRefused(GatewayCase):
    """Without --allow-writes; the count stays START_COUNT throughout."""

    def test_count_high_word_first(self):
        self.assertEqual(self.registers(COUNT_IR, 2), START_WORDS)
        # mbpoll's reference 1 is address 0; -B: high word first.
        self.assertRegex(self.mbpoll("-t", "3:int", "-B", "-r", "1"),
                         rf"\[1\]:\s+{START_COUNT}\n")
        regs = self.registers(0, INTERVAL_IR + 1)
        self.assertEqual(regs[2:8], [0] * 6)  # COM2 to COM4: no count
        self.assertLess(regs[AGE_IR], 65535)
        self.assertEqual(regs[AGE_IR + 1:AGE_IR + 4], [65535] * 3)
        self.assertEqual(regs[INTERVAL_IR], INTERVAL_MS)
        bits = self.inputs(0, 12)
        self.assertEqual(bits[SERVED_DI:SERVED_DI + 4],
                         [True, False, False, False])
        self.assertEqual(bits[ANSWERS_DI + 1:ANSWERS_DI + 4], [False] * 3)
        # The count was preset with the load register, which is also the
        # compare value: count >= compare, the output is on.
        self.assertTrue(bits[COMPARE_DI])
        asked = time.monotonic()
        answering = self.inputs(ANSWERS_DI, 1)[0]
        if not harness.STALLS.in_time(answering, asked - 0.2,
                                      time.monotonic(), "COM1 answers"):
            self.fail("the gateway says COM1's device does not answer")

    def test_writes_are_illegal_functions(self):
        mark = self.sim.mark()
        raw = Raw(self.port)
        self.addCleanup(raw.close)
        for name, request in [
                ("preset", write_registers(PRESET_HR, 0, 5)),
                ("compare value", write_registers(COMPARE_HR, 0, 5)),
                ("multiplier (6)", pdu(6, MULTIPLIER_HR, 2)),
                ("multiplier (16)", write_registers(MULTIPLIER_HR, 2)),
                ("clear (5)", pdu(5, 0, 0xFF00)),
                ("clear (15)", write_coils(0, 1, 1)),
                ("a coil written 0", pdu(5, 0, 0)),
        ]:
            with self.subTest(name):
                self.assertEqual(raw.ask(request)[1],
                                 bytes([request[0] | 0x80, 1]))
        self.assertEqual(self.device_frames(mark), [])
        self.assertEqual(self.holding(0, 36), [0] * 36)
        self.assertEqual(self.registers(COUNT_IR, 2), START_WORDS)

    def test_malformed_frames_close_the_connection(self):
        read = pdu(4, COUNT_IR, 2)
        for name, data in [
                ("garbage", b"\xde\xad\xbe\xef" * 8),
                ("not protocol 0", struct.pack(">HHHB", 1, 7, 6, 1) + read),
                ("a length field past any frame",
                 frame(read, length=0xFFFF)),
                ("a length field short of its function",
                 frame(read, length=3)),
                ("a length field past its function",
                 frame(read + b"\0\0\0\0", length=10)),
                ("a byte count past any frame",
                 frame(struct.pack(">BHHB", 16, 0, 2, 250) + bytes(250))),
                ("a cut frame", frame(read)[:9]),
        ]:
            with self.subTest(name):
                sock = socket.create_connection(("127.0.0.1", self.port))
                try:
                    sock.sendall(data)
                    # The gateway answers others meanwhile.
                    self.assertEqual(self.registers(COUNT_IR, 2), START_WORDS)
                    self.assertTrue(closed_by_peer(sock))
                finally:
                    sock.close()
        self.assertEqual(self.registers(COUNT_IR, 2), START_WORDS)

    def test_flood_and_too_many_connections(self):
        rss = vm_rss_kib(self.gateway.proc.pid)
        # Requests sent as fast as the gateway takes them, answers left
        # unread: the gateway must go on serving others, and hold nothing
        # of the flood itself.
        flooder = socket.socket()
        flooder.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        flooder.connect(("127.0.0.1", self.port))
        flooder.setblocking(False)
        request = pdu(4, COUNT_IR, 2)
        burst = b"".join(frame(request, transaction=t) for t in range(20000))
        sent, give_up = 0, time.monotonic() + 3
        while sent < len(burst) and time.monotonic() < give_up:
            try:
                sent += flooder.send(burst[sent:])
            except BlockingIOError:
                time.sleep(0.01)
        other = self.connect()
        self.assertEqual(self.registers(COUNT_IR, 2, other), START_WORDS)
        other.close()
        self.assertLess(vm_rss_kib(self.gateway.proc.pid) - rss, 8 * 1024)
        # What the flooder then reads is right and in order, however much
        # it is: a flood may be cut off.
        flooder.settimeout(5)
        answers = b""
        while len(answers) < 13 * (sent // 12):
            try:
                more = flooder.recv(65536)
            except ConnectionResetError:
                more = b""
            if not more:
                break
            answers += more
        flooder.close()
        self.assertEqual(
            answers, b"".join(struct.pack(">HHHBBB", t, 0, 7, 1, 4, 4)
                              + struct.pack(">HH", *START_WORDS)
                              for t in range(len(answers) // 13))
            + answers[len(answers) // 13 * 13:])
        # The clients before have closed; this test's client holds one slot.
        many = [socket.create_connection(("127.0.0.1", self.port), timeout=5)
                for _ in range(40)]
        # Every answer is read before any connection closes, which would
        # free its slot for the next.
        for sock in many:
            try:
                sock.sendall(frame(pdu(4, COUNT_IR, 2)))
            except (ConnectionResetError, BrokenPipeError):
                pass
        answered = 0
        for sock in many:
            try:
                answered += len(sock.recv(64)) > 0
            except ConnectionResetError:
                pass
        for sock in many:
            sock.close()
        self.assertEqual(answered, MOST_CLIENTS - 1)
        fresh = self.connect()
        self.assertEqual(self.registers(COUNT_IR, 2, fresh), START_WORDS)

    def test_ten_clients_at_once(self):
        wrong = []

        def poll_count():
            client = ModbusTcpClient("127.0.0.1", port=self.port, timeout=3)
            try:
                client.connect()
                for _ in range(20):
                    r = client.read_input_registers(COUNT_IR, 2, slave=1)
                    if r.isError() or r.registers != START_WORDS:
                        wrong.append(r)
            finally:
                client.close()

        threads = [threading.Thread(target=poll_count) for _ in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        self.assertEqual(wrong, [])
        self.assertFalse(any(t.is_alive() for t in threads))


class WritesAllowed(GatewayCase):
    ARGS = ["--allow-writes"]

    def assert_on_the_line(self, pattern, mark):
        self.assertIsNotNone(self.sim.await_line(pattern, mark),
                             f"no /{pattern}/ in the device's trace:\n"
                             + "".join(self.sim.lines[mark:]))

    def preset(self, value, peer="pymodbus"):
        """Presets COM1 through the gateway; gives when that was done, once
        the device has taken it."""
        mark = self.sim.mark()
        if peer == "mbpoll":
            self.mbpoll("-t", "4:int", "-B", "-r", "1", values=[str(value)])
        else:
            words = [(value >> 16) & 0xFFFF, value & 0xFFFF]
            r = self.client.write_registers(PRESET_HR, words, slave=1)
            self.assertFalse(r.isError(), r)
        done = time.monotonic()
        self.assert_on_the_line(r"66 08 +transfer to count", mark)
        return done

    def test_preset(self):
        # By either peer; the device keeps 24 bits, and reads them signed.
        for peer, value, words, load, count in [
                ("pymodbus", 0x654321, [0x0065, 0x4321], "21 43 65",
                 0x654321),
                ("mbpoll", -(1 << 23), [0xFF80, 0x0000], "00 00 80",
                 -(1 << 23)),
                ("pymodbus", (1 << 24) - 1, [0x00FF, 0xFFFF], "FF FF FF",
                 -1),
        ]:
            with self.subTest(peer=peer, value=value):
                mark = self.sim.mark()
                done = self.preset(value, peer)
                self.assertEqual(
                    [f.split("  ")[0] for f in self.device_frames(mark)],
                    ["66 04", "66 01"] + ["44 " + b for b in load.split()]
                    + ["66 08"])
                self.assert_on_the_line(
                    rf"66 08 +transfer to count -> {count}$", mark)
                self.assertEqual(self.holding(PRESET_HR, 2), words)
                reading = self.reading_after(done)
                if reading:
                    self.assertEqual(reading[0], count)

    def test_compare_value(self):
        # The load register is the compare value too: after a preset of
        # 1000 the output is on (1000 >= 1000).
        self.preset(1000)
        for value, words, output in [(0x7FFFFF, [0x007F, 0xFFFF], False),
                                     (-5, [0xFFFF, 0xFFFB], True)]:
            with self.subTest(value=value):
                mark = self.sim.mark()
                r = self.client.write_registers(COMPARE_HR, words, slave=1)
                self.assertFalse(r.isError(), r)
                self.assert_on_the_line(
                    rf"LoadRegister 0x[0-9A-F]+ = {value}$", mark)
                self.assertEqual(self.holding(COMPARE_HR, 2), words)
                self.assert_on_the_line(
                    r"compare output \(CTS\) " + ("on" if output else "off"),
                    mark)
                changed = time.monotonic()
                self.assertFalse(
                    any("transfer" in f for f in self.device_frames(mark)))
                reading = self.reading_after(changed)
                if reading:
                    self.assertEqual(reading[:2], (1000, output))

    def test_multiplier(self):
        for request, shown in [
                (pdu(6, MULTIPLIER_HR, 4), "66 C3 +multiplier 4"),
                (write_registers(MULTIPLIER_HR, 2), "66 C2 +multiplier 2"),
        ]:
            with self.subTest(shown):
                mark = self.sim.mark()
                raw = Raw(self.port)
                self.addCleanup(raw.close)
                self.assertEqual(raw.ask(request)[1], request[:5])
                self.assert_on_the_line(shown, mark)
        self.assertEqual(self.holding(MULTIPLIER_HR, 4), [2, 0, 0, 0])
        mark = self.sim.mark()
        self.assertFalse(
            self.client.write_register(MULTIPLIER_HR, 1, slave=1).isError())
        self.assert_on_the_line("66 C1 +multiplier 1", mark)

    def test_clear_with_a_coil(self):
        self.preset(77)
        mark = self.sim.mark()
        r = self.client.write_coil(0, False, slave=1)  # 0: nothing is sent
        self.assertFalse(r.isError(), r)
        self.assertEqual(self.device_frames(mark), [])
        r = self.client.write_coil(0, True, slave=1)
        done = time.monotonic()
        self.assertFalse(r.isError(), r)
        self.assert_on_the_line(r"66 04 +clear count", mark)
        self.assertEqual(self.client.read_coils(0, 4, slave=1).bits[:4],
                         [False] * 4)
        reading = self.reading_after(done)
        if reading:
            self.assertEqual(reading[0], 0)

    def test_refused_requests(self):
        mark = self.sim.mark()
        raw = Raw(self.port)
        self.addCleanup(raw.close)
        for name, request, exception in [
                ("preset as one register", pdu(6, PRESET_HR, 5), 2),
                ("a preset's high word alone", write_registers(0, 5), 2),
                ("a preset's low word alone", write_registers(1, 5), 2),
                ("a pair across two ports", write_registers(1, 0, 5), 2),
                ("two presets at once", write_registers(0, 0, 1, 0, 2), 2),
                ("a compare value as one register", pdu(6, COMPARE_HR, 5), 2),
                ("between the tables", pdu(6, 10, 1), 2),
                ("past the holding registers", pdu(6, 36, 1), 2),
                ("past the coils", pdu(5, 4, 0xFF00), 2),
                ("two coils", write_coils(0, 2, 3), 2),
                ("read past the input registers", pdu(4, 16, 2), 2),
                ("read past the discrete inputs", pdu(2, 0, 13), 2),
                ("read past the holding registers", pdu(3, 35, 2), 2),
                ("read past the coils", pdu(1, 4, 1), 2),
                ("read no registers", pdu(4, 0, 0), 3),
                ("read 126 registers", pdu(3, 0, 126), 3),
                ("multiplier 3", pdu(6, MULTIPLIER_HR, 3), 3),
                ("multiplier 8", write_registers(MULTIPLIER_HR, 8), 3),
                ("a preset of 2^24", write_registers(0, 0x0100, 0), 3),
                ("a preset below -2^23",
                 write_registers(0, 0xFF7F, 0xFFFF), 3),
                ("a compare value of 2^24", write_registers(16, 0x0100, 0), 3),
                ("a coil written 0x1234", pdu(5, 0, 0x1234), 3),
                ("preset COM2, not served", write_registers(2, 0, 5), 10),
                ("compare COM4, not served", write_registers(22, 0, 5), 10),
                ("multiplier COM3, not served", pdu(6, 34, 1), 10),
                ("clear COM2, not served", pdu(5, 1, 0xFF00), 10),
                ("read and write registers",
                 struct.pack(">BHHHHBH", 0x17, 0, 1, 32, 1, 2, 1), 1),
                ("mask write", pdu(0x16, 32, 0xFFFF, 0), 1),
                ("read exception status", bytes([7]), 1),
                ("device identification", bytes([0x2B, 0x0E, 1, 0]), 1),
        ]:
            with self.subTest(name):
                self.assertEqual(raw.ask(request)[1],
                                 bytes([request[0] | 0x80, exception]))
        self.assertEqual(self.device_frames(mark), [])
        # Any unit is answered, as itself.
        for unit in (0, 255):
            self.assertEqual(raw.ask(pdu(4, COUNT_IR, 2), unit)[0], unit)

    def test_one_request_at_a_time(self):
        # A read sent right behind a write is answered after it, and sees
        # what it wrote: while a write waits, its client is not read.
        raw = Raw(self.port)
        self.addCleanup(raw.close)
        mark = self.sim.mark()
        write = write_registers(PRESET_HR, 0, 4242)
        raw.sock.sendall(frame(write, transaction=1)
                         + frame(pdu(3, PRESET_HR, 2), transaction=2))
        self.assertEqual(raw.answer(), (1, 1, write[:5]))
        self.assertEqual(raw.answer(), (2, 1, bytes([3, 4, 0, 0, 0x10, 0x92])))
        self.assert_on_the_line(r"66 08 +transfer to count -> 4242$", mark)

    def test_client_gone_before_its_answer(self):
        # Three writes wait ahead of the one of a client that then leaves,
        # so that the device thread finishes that write after it has gone;
        # a read answered on another connection shows that its request was
        # taken (the gateway reads the clients it has before it takes a new
        # one).
        mark = self.sim.mark()
        ahead = [Raw(self.port) for _ in range(3)]
        for raw in ahead:
            self.addCleanup(raw.close)
            raw.sock.sendall(frame(write_registers(COMPARE_HR, 0, 100)))
        gone = socket.create_connection(("127.0.0.1", self.port))
        gone.sendall(frame(write_registers(PRESET_HR, 0, 555)))
        start = time.monotonic()
        self.registers(COUNT_IR, 2, self.connect())
        # Reset at once (no lingering), which the gateway sees as an error.
        gone.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                        struct.pack("ii", 1, 0))
        gone.close()
        for raw in ahead:
            self.assertEqual(raw.answer()[2], bytes([16, 0, 16, 0, 2]))
        # A write made after it: once answered, the one before is done.
        last = Raw(self.port)
        self.addCleanup(last.close)
        self.assertEqual(last.ask(pdu(6, MULTIPLIER_HR, 1))[1],
                         pdu(6, MULTIPLIER_HR, 1))
        self.assert_on_the_line(r"66 08 +transfer to count -> 555$", mark)
        # Its holding registers show it, unless the device missed the ping
        # after it (then it was not done).
        shown = self.holding(PRESET_HR, 2)
        if not harness.STALLS.in_time(shown == [0, 555], start,
                                      time.monotonic(),
                                      "the write of a client gone"):
            self.fail(f"holding registers {shown}")

    def test_silent_device(self):
        regs = self.registers(0, INTERVAL_IR + 1)
        missed = regs[MISSED_IR]
        mark = self.gateway.mark()
        sim = self.sim.sim.proc
        os.kill(sim.pid, signal.SIGSTOP)
        try:
            self.assertIsNotNone(self.gateway.await_line(
                r"^COM1: no answer from the device since ", mark),
                self.gateway.text())
            self.assertFalse(self.inputs(ANSWERS_DI, 1)[0])
            first = self.registers(0, INTERVAL_IR + 1)
            time.sleep(0.3)
            then = self.registers(0, INTERVAL_IR + 1)
            # The count kept, and its age grows as time does.
            self.assertGreaterEqual(then[AGE_IR], first[AGE_IR] + 300 - 2)
            self.assertEqual(then[COUNT_IR:COUNT_IR + 2],
                             regs[COUNT_IR:COUNT_IR + 2])
            self.assertGreater((then[MISSED_IR] - missed) % 65536, 0)
            # A write to a silent device is made between the polls, and
            # its client hears that the device did not answer.
            cleared = self.client.write_coil(0, True, slave=1)
            self.assertEqual(getattr(cleared, "exception_code", None), 0x0B,
                             cleared)
        finally:
            os.kill(sim.pid, signal.SIGCONT)
        mark = self.gateway.mark()
        self.assertIsNotNone(
            self.gateway.await_line(r"^COM1: the device answers", mark),
            self.gateway.text())
        back = time.monotonic()
        reading = self.reading_after(back)
        if reading and not harness.STALLS.in_time(
                reading[2], back, time.monotonic(), "COM1 answers again"):
            self.fail("the gateway says COM1's device does not answer")


class Stopping(GatewayCase):
    ARGS = ["--allow-writes"]

    def test_stopped_with_writes_waiting(self):
        # The device silent, so that the writes wait; the gateway is then
        # stopped as a user stops it, with their clients still connected.
        sim = self.sim.sim.proc
        os.kill(sim.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, sim.pid, signal.SIGCONT)
        waiting = [Raw(self.port) for _ in range(3)]
        for raw in waiting:
            self.addCleanup(raw.close)
            raw.sock.sendall(frame(pdu(5, 0, 0xFF00)))
        self.assertEqual(self.registers(COUNT_IR, 2), START_WORDS)
        self.assertEqual(self.gateway.stop(), 0, self.gateway.text())
        for raw in waiting:
            # Closed unanswered, or answered that the device did not answer.
            self.assertIn(raw.sock.recv(64)[7:], [b"", b"\x85\x0b"])


if __name__ == "__main__":
    harness.PELCOR = sys.argv.pop(1)
    modbus_kit.MBPOLL = harness.tool("mbpoll", "apt-get install mbpoll")
    harness.main_with_stall_watch(bound_s=240)  # ctest gives 300
