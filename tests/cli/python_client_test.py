"""The ctypes client (python/pelcor/, from the source tree) against
`pelcor sim` through libpelcor.so.
Run: python_client_test.py PELCOR LIBRARY."""

import errno
import os
import re
import signal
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


def start_sim(case):
    """A simulator for the case, this process pointed at it by its export
    lines (this process was started with the line library preloaded, or
    not); gone with the case."""
    case.sim = harness.Sim()
    case.addCleanup(case.sim.__exit__)
    for name, value in case.sim.exports.items():
        if name != "LD_PRELOAD":
            os.environ[name] = value
            case.addCleanup(os.environ.pop, name)


class ClientAgainstTheSimulator(unittest.TestCase):
    def setUp(self):
        start_sim(self)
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
        # 32 bits read as unsigned; the device keeps 24.
        self.com.set_position(0xFF34_5678)
        self.answered(self.com.read_position, 0x345678, "read")
        self.com.set_position(-2)
        self.answered(self.com.read_position, -2, "read")
        self.com.reset_counter()
        self.answered(self.com.read_position, 0, "read after reset")
        self.com.set_compare(1500)
        self.com.set_multiplier(4)
        self.answered(self.com.enable_index, True, "index on")
        self.answered(self.com.disable_index, True, "index off")
        self.com.initialize(0x05, 0x0A0B0C0D)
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

    def test_calls_on_a_port_not_open_raise_and_send_nothing(self):
        # Every call but open() and close(), where the library would give
        # 0 or False (which could pass for an answer): before open() and
        # after close().
        calls = [("read_position", []), ("ping", []), ("reset_counter", []),
                 ("set_position", [1]), ("set_compare", [1]),
                 ("set_multiplier", [1]), ("enable_index", []),
                 ("disable_index", []), ("change_baud", [9600]),
                 ("change_local_baud_rate", [9600]), ("initialize", [1, 1]),
                 ("passed_compare", [])]
        self.com.close()  # closing a port not open does nothing
        for when in ("before open()", "after close()"):
            for call, args in calls:
                with self.subTest(call, when=when):
                    with self.assertRaisesRegex(
                            pelcor.PortNotOpen,
                            rf"^\w+ on COM{self.com.number}: the port is not "
                            r"open; open\(\) it first"):
                        getattr(self.com, call)(*args)
            self.com.open()
            self.com.close()
        self.assertTrue(issubclass(pelcor.PortNotOpen, pelcor.PelcorError))
        _, trace = self.sim.stop()
        self.assertEqual(harness.frames(trace), [])

    def test_bad_arguments_raise_before_the_library_is_called(self):
        # (call, arguments, exception, its whole message). bool is not an
        # int here; an int-like (with __index__) is.
        bits32 = ("-2147483648 to 4294967295 (32 bits, signed or not)")
        cases = [
            ("set_position", ["1000"], TypeError,
             f"set_position: value takes an int, {bits32}; got str '1000'"),
            ("set_position", [True], TypeError,
             f"set_position: value takes an int, {bits32}; got bool True"),
            ("set_position", [1000.0], TypeError,
             f"set_position: value takes an int, {bits32}; got float 1000.0"),
            ("set_position", [1 << 32], ValueError,
             f"set_position: value 4294967296 is not {bits32}"),
            ("set_compare", [-(1 << 31) - 1], ValueError,
             f"set_compare: value -2147483649 is not {bits32}"),
            ("set_compare", [None], TypeError,
             f"set_compare: value takes an int, {bits32}; got NoneType None"),
            ("set_multiplier", [3], ValueError,
             "set_multiplier: multiplier 3 is not one of 0, 1, 2, 4"),
            ("set_multiplier", [False], TypeError,
             "set_multiplier: multiplier takes an int, one of 0, 1, 2, 4; "
             "got bool False"),
            ("change_baud", [300], ValueError,
             "change_baud: speed 300 is not one of 1200, 2400, 4800, 9600, "
             "19200, 38400, 57600, 115200 (bit/s)"),
            ("change_baud", ["9600"], TypeError,
             "change_baud: speed takes an int, one of 1200, 2400, 4800, "
             "9600, 19200, 38400, 57600, 115200 (bit/s); got str '9600'"),
            ("change_local_baud_rate", [0], ValueError,
             "change_local_baud_rate: speed 0 is not 1 to 2147483647 "
             "(bit/s)"),
            ("initialize", [256, 0], ValueError,
             "initialize: setup_byte 256 is not 0 to 255"),
            ("initialize", [5, 1 << 32], ValueError,
             f"initialize: setup_value 4294967296 is not {bits32}"),
            ("initialize", [5, b"x"], TypeError,
             f"initialize: setup_value takes an int, {bits32}; got bytes "
             "b'x'"),
        ]
        self.com.open()
        for call, args, error, message in cases:
            with self.subTest(call, args=args):
                with self.assertRaises(error) as raised:
                    getattr(self.com, call)(*args)
                self.assertEqual(str(raised.exception), message)
        for number, error, message in [
                (5, ValueError, "port: number 5 is not 1 to 4 (COM1 to COM4)"),
                (0, ValueError, "port: number 0 is not 1 to 4 (COM1 to COM4)"),
                ("1", TypeError, "port: number takes an int, 1 to 4 (COM1 "
                 "to COM4); got str '1'"),
                (True, TypeError, "port: number takes an int, 1 to 4 (COM1 "
                 "to COM4); got bool True")]:
            with self.subTest(port=number):
                with self.assertRaises(error) as raised:
                    self.lib.port(number)
                self.assertEqual(str(raised.exception), message)
        # An int-like goes through as its int.
        self.com.set_position(IntLike(7))
        self.com.close()
        _, trace = self.sim.stop()
        self.assertEqual([f.split("  ")[0] for f in harness.frames(trace)],
                         ["66 04", *load_frames(7), "66 08"])

    def test_a_port_open_already_says_so(self):
        place = f"{self.sim.path} (from {self.sim.port})"
        self.com.open()
        for what, port in [("the same Port", self.com),
                           ("another Port of it",
                            self.lib.port(self.com.number))]:
            with self.subTest(what):
                with self.assertRaises(pelcor.PelcorError) as raised:
                    port.open()
                self.assertEqual(
                    str(raised.exception),
                    f"COM{self.com.number} is open already at {place}: this "
                    "process opened it; go on using it, or close() it first")
        self.assertTrue(self.com.is_open)
        self.com.close()
        # Opened behind the package's back: the library's own refusal, then
        # the path tried again.
        self.assertEqual(self.lib.raw.InitComm(self.com.number), 0)
        self.addCleanup(self.lib.raw.CloseComm, self.com.number)
        with self.assertRaises(pelcor.PelcorError) as raised:
            self.com.open()
        self.assertEqual(
            str(raised.exception),
            f"COM{self.com.number} would not open: {place} is open already "
            "in this process (through Library.raw, or another copy of the "
            "library?).")

    def test_a_port_that_will_not_open_says_its_path_and_why(self):
        n = self.com.number
        variable = self.sim.port
        point = (f"Check the path in {variable} (`pelcor sim` prints the one "
                 "of its device).")
        folder = os.path.dirname(os.path.abspath(__file__))
        # (PELCOR_COMn or None, the message after "COMn would not open: ").
        # The system's words are literals: strerror of ENOENT and EISDIR.
        cases = [
            ("/nonexistent/tty", f"/nonexistent/tty (from {variable}): No "
             f"such file or directory. {point}"),
            (folder, f"{folder} (from {variable}): Is a directory. {point}"),
            ("/dev/null", f"/dev/null (from {variable}) is not a serial port "
             f"(not a terminal). {point}"),
        ]
        default = f"/dev/ttyS{n - 1}"
        if not os.path.exists(default):  # a machine with no such port
            cases.append((None, f"{default} (COM{n}'s default: {variable} is"
                          " not set): No such file or directory. Set "
                          f"{variable} to the device's path, e.g. "
                          "/dev/ttyUSB0, or to the path that `pelcor sim` "
                          "prints."))
        for path, message in cases:
            with self.subTest(path=path):
                os.environ[variable] = path or ""  # empty: as if unset
                with self.assertRaises(pelcor.PelcorError) as raised:
                    self.com.open()
                self.assertEqual(str(raised.exception),
                                 f"COM{n} would not open: {message}")
                self.assertFalse(self.com.is_open)

    def test_repr_says_the_path_its_source_and_state(self):
        n = self.com.number
        head = f"<pelcor.Port COM{n} {self.sim.path} (from {self.sim.port})"
        self.assertEqual(repr(self.com), head + " closed>")
        with self.com:
            self.assertEqual(repr(self.com), head + " open>")
            self.assertEqual(repr(self.lib.port(n)), head + " open>")
        self.assertEqual(repr(self.com), head + " closed>")
        os.environ[self.sim.port] = ""  # as if unset
        self.assertEqual(repr(self.com),
                         f"<pelcor.Port COM{n} /dev/ttyS{n - 1} closed>")


class IntLike:
    """An int-like that is no int, as numpy's integers are."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class DeviceGone(unittest.TestCase):
    """read_position(check=True) against a device that stops answering
    (`pelcor sim` stopped with SIGSTOP) and one whose port went away (the
    simulator killed: its pseudo-terminal is gone)."""

    def setUp(self):
        start_sim(self)
        self.com = pelcor.Library().port(int(self.sim.port[-1]))
        self.com.open()
        self.addCleanup(self.com.close)

    def no_answer(self, ending):
        """The DeviceNotAnswering of a checked read, judged whole but for
        the count (an earlier reply's bytes)."""
        with self.assertRaises(pelcor.DeviceNotAnswering) as raised:
            self.com.read_position(check=True)
        self.assertIsInstance(raised.exception, pelcor.PelcorError)
        self.assertRegex(
            str(raised.exception),
            "^" + re.escape(f"no answer from the device on COM"
                            f"{self.com.number} at {self.sim.path} (from "
                            f"{self.sim.port}) right after the read, so ")
            + r"-?\d+" + re.escape(" may be an earlier reply's bytes, not "
                                   "the count now. " + ending) + "$")

    def test_a_checked_read_costs_a_ping_and_sees_a_stopped_device(self):
        self.com.set_position(245)
        start = time.monotonic()
        count = self.com.read_position(check=True)
        plain = self.com.read_position()
        end = time.monotonic()
        if not harness.STALLS.in_time(count == plain == 245, start, end,
                                      "checked and plain read"):
            self.assertEqual((count, plain), (245, 245))
        os.kill(self.sim.proc.pid, signal.SIGSTOP)
        try:
            # A stopped device cannot answer: never excused.
            self.no_answer("Check that it is powered, cabled, and runs at "
                           "the port's speed.")
            # The plain read keeps its meaning: no failure value, no raise.
            self.assertIsInstance(self.com.read_position(), int)
        finally:
            os.kill(self.sim.proc.pid, signal.SIGCONT)
        # Once it answers a ping it has taken in every byte before it.
        give_up = time.monotonic() + 10
        while not self.com.ping():
            self.assertLess(time.monotonic(), give_up, "the device never ran "
                            "again after SIGCONT")
        _, trace = self.sim.stop()
        # The checked read is the read and a ping; the plain one the read
        # alone. The stopped device took in the bytes sent while it was
        # stopped once it ran again; then come the pings above.
        sent = [f.split("  ")[0] for f in harness.frames(trace)]
        want = ["66 04", *load_frames(245), "66 08",
                "01", "41", "01", "01", "41", "01"]
        self.assertEqual(sent[:len(want)], want, trace)
        self.assertEqual(set(sent[len(want):]), {"41"}, trace)

    def test_a_checked_read_sees_a_port_that_went_away(self):
        os.kill(self.sim.proc.pid, signal.SIGKILL)
        self.sim.stop()
        self.no_answer(f"{self.sim.path} is gone: the adapter was removed or "
                       "the simulator ended.")
        self.no_answer(f"{self.sim.path} is gone: the adapter was removed or "
                       "the simulator ended.")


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
