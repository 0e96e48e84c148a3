"""Judging, in real time, the results that rest on the simulated device
keeping time (the scripts' twin of stall_watch.h).

The machines these tests run on are virtual, and their host now and then
stops running a CPU for 10 to 90 ms. A simulated device that is not run
cannot answer within the library's 12 ms timeouts. So a result that depends
on the device answering in time is judged with `in_time()`: it must be
right, unless the machine stopped a CPU while that very call (or command)
ran. Everything else is judged strictly and never excused: the bytes the
library put on the line, refused results, argument and port errors, results
that do not rest on the device, lower bounds on time.

One thread per CPU, pinned to it, sleeps 1 ms at a time and notes each
wake-up that comes 8 ms or more late. `report()` prints how many results
were excused, adds the count to the file in PELCOR_STALL_TALLY when that is
set (the test run judges the suite's sum), and otherwise gives False when
more than a quarter were excused.
"""
import os
import sys
import threading
import time


class StallWatch:
    STALL_S = 0.008
    MARGIN_S = 0.003

    def __init__(self, clock=time.monotonic):
        """`clock` is the time base of the spans given to in_time()."""
        self.clock = clock
        self.lock = threading.Lock()
        self.seen = []  # (from, to)
        self.last_wake = {}
        self.judged = 0
        self.excused = 0
        for cpu in sorted(os.sched_getaffinity(0)):
            self.last_wake[cpu] = clock()
            threading.Thread(target=self._watch, args=(cpu,),
                             daemon=True).start()

    def _watch(self, cpu):
        os.sched_setaffinity(0, {cpu})  # 0: this thread
        while True:
            before = self.clock()
            time.sleep(0.001)
            after = self.clock()
            if after - before - 0.001 >= self.STALL_S:
                with self.lock:
                    self.seen.append((before + 0.001, after))
            self.last_wake[cpu] = after

    def in_time(self, right, start, end, what):
        """True when `right`; otherwise True only when a stall overlapped
        start..end, and then says which result it excused."""
        with self.lock:
            self.judged += 1
        if right:
            return True
        # Every CPU seen running after the span, so that a stall still under
        # way at its end has been noted.
        give_up = time.monotonic() + 2
        while (min(self.last_wake.values()) < end + self.MARGIN_S
               and time.monotonic() < give_up):
            time.sleep(0.001)
        with self.lock:
            stalls = [(a, b) for a, b in self.seen
                      if b >= start - self.MARGIN_S and a <= end + self.MARGIN_S]
            if stalls:
                self.excused += 1
        for a, b in stalls[:1]:
            print(f"[stall] {what}: the machine stopped a CPU for "
                  f"{(b - a) * 1e3:.1f} ms while it ran; the result is not "
                  "judged", file=sys.stderr)
        return bool(stalls)

    def report(self, suite=""):
        """Prints the count and hands it on; False when this process judges
        itself and more than a quarter of its results were excused."""
        print(f"[stall] {suite + ': ' if suite else ''}{self.excused} of "
              f"{self.judged} timing-dependent results excused",
              file=sys.stderr)
        tally = os.environ.get("PELCOR_STALL_TALLY")
        if tally:
            with open(tally, "a", encoding="utf-8") as f:
                f.write(f"{self.judged} {self.excused}\n")
            return True
        if self.excused * 4 > self.judged:
            print("the machine was too busy to judge", file=sys.stderr)
            return False
        return True
