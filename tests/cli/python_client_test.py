"""The ctypes client (python/pelcor/, from the source tree) against
`pelcor sim` through libpelcor.so.
Run: python_client_test.py PELCOR LIBRARY."""

import errno
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "..", "python")]

import cli_test  # noqa: E402  (its Sim and stall watch)
import pelcor  # noqa: E402


class ClientAgainstTheSimulator(unittest.TestCase):
    def setUp(self):
        self.sim = cli_test.Sim()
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
        if not cli_test.STALLS.in_time(got == want, since or start, end, what):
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
                      r"77 11 ", r"44 DC +load byte 0 = 0xDC"]:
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


if __name__ == "__main__":
    cli_test.PELCOR = sys.argv.pop(1)
    os.environ["PELCOR_LIBRARY"] = sys.argv.pop(1)
    cli_test.main_with_stall_watch()
