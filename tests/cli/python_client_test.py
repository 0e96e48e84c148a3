"""The ctypes client (python/pelcor/, from the source tree) against
`pelcor sim` through libpelcor.so.
Run: python_client_test.py PELCOR LIBRARY."""

import errno
import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "python")]

import harness  # noqa: E402
import pelcor  # noqa: E402
from line_oracle import code_of  # noqa: E402


class ClientAgainstTheSimulator(unittest.TestCase):
    def setUp(self):
        self.sim = harness.Sim()
        self.addCleanup(self.sim.__exit__)
        # The simulator's line, as its export lines give it; this process
        # was started with the line library preloaded, or not.
        for name, value in self.sim.exports.items():
            if name != "LD_PRELOAD":
                os.environ[name] = value
                self.addCleanup(os.environ.pop, name)
        self.lib = pelcor.Library()
        self.com = self.lib.port(int(self.sim.port[-1]))
        self.addCleanup(self.com.close)

    def answered(self, call, want, what, since=None):
        """Calls `call`; its result must be `want`, unless the machine
        stalled the device while it ran (from `since`, when given)."""
        start = time.monotonic()
        got = call()
        end = time.monotonic()
        if not harness.STALLS.in_time(got == want, since or start, end, what):
            self.assertEqual(got, want, what)

    def test_every_operation_in_turn(self):
        self.com.open()
        self.answered(self.com.ping, True, "ping")
        # Arguments beyond 32 bits wrap; the device keeps 24.
        self.com.set_position(0x1_1234_5678)
        self.answered(self.com.read_position, 0x345678, "read")
        self.com.set_position(-2)
        self.answered(self.com.read_position, -2, "read")
        self.com.reset_counter()
        self.answered(self.com.read_position, 0, "read after reset")
        self.com.set_compare(1500)
        self.com.set_multiplier(4)
        self.answered(self.com.enable_index, True, "index on")
        self.answered(self.com.disable_index, True, "index off")
        self.com.initialize(0x105, 0x0A0B0C0D)
        changed = time.monotonic()
        self.com.change_baud(19200)
        # The device learns of the PC side's new speed when its thread next
        # runs, so this answer rests on the speed change's timing too.
        self.answered(self.com.ping, True, "ping at 19200", since=changed)
        self.com.change_local_baud_rate(9600)
        self.answered(self.com.ping, False, "ping at 9600, device at 19200")
        # The count (0) is below the compare value (1500): CTS is off, as
        # it was before the first call. Over a plain pseudo-terminal,
        # without the line library, the system's error comes through.
        with open("/proc/self/maps", encoding="utf-8") as maps:
            line = "libpelcor_simline" in maps.read()
        self.assertEqual(self.com.passed_compare(),
                         pelcor.CompareState(
                             changed=False, error=0 if line else errno.ENOTTY))
        _, trace = self.sim.stop()
        # Every byte sent is on the line, whatever the timing.
        for frame in [r"66 C3 +multiplier 4", r"88 +index on",
                      r"99 +index off", r"22 05 0D 0C 0B 0A +setup byte 0x05",
                      rf"77 {code_of(19200):02X} ",
                      r"44 DC +load byte 0 = 0xDC"]:
            self.assertRegex(trace, frame)

    def test_refusals_and_bad_values_raise(self):
        with self.assertRaisesRegex(pelcor.PelcorError, "refused"):
            self.com.reset_counter()  # not open yet
        self.assertFalse(self.com.ping())
        self.assertEqual(self.com.passed_compare().error, errno.EBADF)
        with self.com:
            with self.assertRaisesRegex(pelcor.PelcorError, "would not open"):
                self.com.open()  # already open
            with self.assertRaisesRegex(ValueError, "multiplier 3"):
                self.com.set_multiplier(3)
            with self.assertRaisesRegex(ValueError, "speed 300"):
                self.com.change_baud(300)
        with self.assertRaisesRegex(ValueError, "port number 5"):
            self.lib.port(5)
        _, trace = self.sim.stop()
        self.assertNotRegex(trace, r"multiplier|66 C")

    def test_a_missing_port_will_not_open(self):
        os.environ[self.sim.port] = "/nonexistent/tty"
        with self.assertRaisesRegex(pelcor.PelcorError, "would not open"):
            self.com.open()
        os.environ[self.sim.port] = "/dev/null"
        with self.assertRaisesRegex(pelcor.PelcorError,
                                    "would not open: .*not a serial port"):
            self.com.open()


def load_frames(value):
    """The frames of a load of the low 24 bits of `value`, least significant
    byte first."""
    return ["66 01"] + [f"44 {(value >> (8 * n)) & 0xFF:02X}" for n in range(3)]


def preset_count(value):
    """The count that a preset of `value` leaves: its low 24 bits, signed."""
    return ((value & 0xFFFFFF) ^ 0x800000) - 0x800000


class ClientFromSeveralThreads(unittest.TestCase):
    """ctypes lets go of the interpreter lock for every foreign call, so
    Python threads on four ports overlap inside the library."""

    CALLING_FOR = 2.0  # seconds
    # Counts whose three low bytes differ from port to port, so that a reply
    # put together from two devices' bytes cannot pass for either.
    COUNTS = {1: 0x111111, 2: 0x222222}

    def setUp(self):
        self.sims = {}
        for n in range(1, 5):
            sim = harness.Sim("--port", str(n))
            self.addCleanup(sim.__exit__)
            self.sims[n] = sim
        lines = ":".join(s.exports["PELCOR_SIM_LINES"]
                         for s in self.sims.values())
        for name, value in [(s.port, s.path) for s in self.sims.values()] + [
                ("PELCOR_SIM_LINES", lines)]:
            os.environ[name] = value
            self.addCleanup(os.environ.pop, name)
        self.lib = pelcor.Library()

    def test_readers_and_writers_on_four_ports_never_mix(self):
        coms = {n: self.lib.port(n) for n in range(1, 5)}
        frames = {n: [] for n in coms}  # what each port was sent
        for n, com in coms.items():
            com.open()
            self.addCleanup(com.close)
        for n, count in self.COUNTS.items():
            coms[n].set_position(count)
            frames[n] += ["66 04", *load_frames(count), "66 08"]

        # Each role's step: (call, result wanted or None when the result
        # does not rest on the device, frames it sends).
        def reader(n):
            def step(_):
                return (coms[n].read_position, self.COUNTS[n], ["01"])
            return step

        def presetter(i):
            value = 0x30000 + i // 2 * 0x10203
            if i % 2:
                return (coms[3].read_position, preset_count(value), ["01"])
            return (lambda: coms[3].set_position(value), None,
                    ["66 04", *load_frames(value), "66 08"])

        def comparer(i):
            value = -0x40000 - i // 2 * 0x30201
            if i % 2:
                return (coms[4].ping, True, ["41"])
            return (lambda: coms[4].set_compare(value), None,
                    load_frames(value))

        roles = {1: reader(1), 2: reader(2), 3: presetter, 4: comparer}
        wrong = {n: [] for n in roles}
        until = time.monotonic() + self.CALLING_FOR

        def calls(n):
            i = 0
            while time.monotonic() < until:
                call, wanted, sent = roles[n](i)
                start = time.monotonic()
                got = call()
                end = time.monotonic()
                frames[n] += sent
                if wanted is not None and not harness.STALLS.in_time(
                        got == wanted, start, end, f"COM{n} call {i}"):
                    wrong[n].append((i, got))
                i += 1

        threads = [threading.Thread(target=calls, args=(n,)) for n in roles]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for com in coms.values():
            com.close()
        for n, sim in self.sims.items():
            with self.subTest(port=n, judged="results"):
                self.assertEqual(wrong[n], [], f"wrong results on COM{n}")
            # Frames are never excused: each device took in exactly the
            # whole frames sent to it, nothing of another port's.
            _, trace = sim.stop()
            with self.subTest(port=n, judged="frames"):
                self.assertEqual([f.split("  ")[0]
                                  for f in harness.frames(trace)], frames[n])


if __name__ == "__main__":
    harness.PELCOR = sys.argv.pop(1)
    os.environ["PELCOR_LIBRARY"] = sys.argv.pop(1)
    harness.main_with_stall_watch()
