"""What the Modbus tests of `pelcor serve` share: the map as docs/serve.md
gives it, Modbus TCP frames built byte by byte, a raw connection that sends
them, and a test case with one simulated device and one gateway serving it
as COM1 for the whole class. Python's standard library, pymodbus and mbpoll
(MBPOLL, set by the script).
"""
import re
import socket
import struct
import subprocess
import time
import unittest

import harness
import serve_kit
from pymodbus.client import ModbusTcpClient

MBPOLL = ""  # the mbpoll program

# The map, 0-based (a PLC's reference number is one more); COM1 throughout.
COUNT_IR, AGE_IR, MISSED_IR, INTERVAL_IR = 0, 8, 12, 16
COMPARE_DI, SERVED_DI, ANSWERS_DI = 0, 4, 8
PRESET_HR, COMPARE_HR, MULTIPLIER_HR = 0, 16, 32
INTERVAL_MS = 50
MOST_CLIENTS = 16

# The count the device is preset to before the gateway starts, and its two
# registers, high word first: -0x123456 is 0xFFEDCBAA.
START_COUNT = -1193046
START_WORDS = [0xFFED, 0xCBAA]

# The frames of the gateway's polls; any other reached the device.
POLL_FRAME = re.compile(r"^(01|41)  ")


def pdu(function, *words):
    return struct.pack(">B" + "H" * len(words), function, *words)


def write_registers(address, *values):
    return (struct.pack(">BHHB", 16, address, len(values), 2 * len(values))
            + b"".join(struct.pack(">H", v) for v in values))


def write_coils(address, count, *data):
    return struct.pack(">BHHB", 15, address, count, len(data)) + bytes(data)


def frame(request, unit=1, transaction=1, length=None):
    """The MBAP header (its length field counted unless given) and PDU."""
    n = len(request) + 1 if length is None else length
    return struct.pack(">HHHB", transaction, 0, n, unit) + request


def signed32(high, low):
    value = (high << 16) | low
    return value - (1 << 32) if value & 0x80000000 else value


def closed_by_peer(sock):
    """Whether the gateway closes the connection (within 5 s)."""
    sock.settimeout(5)
    try:
        while sock.recv(4096):
            pass
        return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


class Raw:
    """A connection that sends frames built here and reads the answers."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.transaction = 0

    def ask(self, request, unit=1):
        """The answer's unit and PDU."""
        self.transaction += 1
        self.sock.sendall(frame(request, unit, self.transaction))
        transaction, unit_back, answer = self.answer()
        assert transaction == self.transaction, transaction
        return unit_back, answer

    def answer(self):
        """The next answer's transaction, unit and PDU."""
        head = self._exactly(7)
        transaction, protocol, length, unit = struct.unpack(">HHHB", head)
        assert protocol == 0, head
        return transaction, unit, self._exactly(length - 1)

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            more = self.sock.recv(n - len(data))
            if not more:
                raise AssertionError("the gateway closed the connection")
            data += more
        return data

    def close(self):
        self.sock.close()


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))


class GatewayCase(unittest.TestCase):
    """One simulated device preset to START_COUNT, and one gateway serving
    it as COM1, for the whole class."""

    ARGS = []

    @classmethod
    def setUpClass(cls):
        cls.sim = harness.SimDevice()
        rc, text = harness.run(["preset", "--", str(START_COUNT)],
                               env=cls.sim.sim.env())
        if rc != 0:
            cls.sim.stop()
            raise AssertionError("pelcor preset: " + text)
        cls.gateway = serve_kit.Gateway(
            cls.sim.sim.env(), "--port", "1", "--modbus", "0", "--interval",
            str(INTERVAL_MS), *cls.ARGS)
        cls.port = cls.gateway.modbus_port
        if not cls.gateway.await_line(r"^COM1: the device answers", 0):
            cls.tearDownClass()
            raise AssertionError("the device never answered the gateway")

    @classmethod
    def tearDownClass(cls):
        rc = cls.gateway.stop()
        cls.sim.stop()
        assert rc == 0, f"pelcor serve ended with {rc}:\n{cls.gateway.text()}"

    def setUp(self):
        self.client = self.connect()

    def connect(self):
        client = ModbusTcpClient("127.0.0.1", port=self.port, timeout=3)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)
        return client

    def registers(self, address, count, client=None):
        r = (client or self.client).read_input_registers(address, count,
                                                         slave=1)
        self.assertFalse(r.isError(), r)
        return r.registers

    def holding(self, address, count):
        r = self.client.read_holding_registers(address, count, slave=1)
        self.assertFalse(r.isError(), r)
        return r.registers

    def inputs(self, address, count):
        r = self.client.read_discrete_inputs(address, count, slave=1)
        self.assertFalse(r.isError(), r)
        return r.bits[:count]

    def mbpoll(self, *args, values=()):
        """mbpoll's output; it writes `values` when given."""
        p = subprocess.run([MBPOLL, "-m", "tcp", "-a", "1", "-p",
                            str(self.port), "-1", "-o", "3", *args,
                            "127.0.0.1", *(["--", *values] if values else [])],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return p.stdout

    def reading_after(self, since):
        """COM1's count, compare output and answering, from a poll that
        read the count after `since` (time.monotonic()), as the count's age
        tells; None when no poll did, which only a stall excuses."""
        time.sleep(6 * INTERVAL_MS / 1000)
        asked = time.monotonic()
        regs = self.registers(0, AGE_IR + 1)
        bits = self.inputs(0, ANSWERS_DI + 1)
        # Ages are whole milliseconds: 2 ms of margin.
        fresh = asked - regs[AGE_IR] / 1000 > since + 0.002
        if not harness.STALLS.in_time(fresh, since, time.monotonic(),
                                      "a poll after the change"):
            self.fail(f"no poll read the count since the change: it is "
                      f"{regs[AGE_IR]} ms old")
        if not fresh:
            return None
        return (signed32(*regs[:2]), bits[COMPARE_DI], bits[ANSWERS_DI])

    def device_frames(self, mark):
        """The frames that reached the device since `mark`, polls aside."""
        time.sleep(0.3)  # the trace shows a frame within 10 ms of its bytes
        return [f for f in harness.frames("".join(self.sim.lines[mark:]))
                if not POLL_FRAME.match(f)]
