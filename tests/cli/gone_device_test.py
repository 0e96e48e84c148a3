"""A device that goes away while it is watched: `pelcor read --watch` piped
and on a terminal, with its CSV log, and `pelcor watch-compare`, each
against `pelcor sim --motion 200` that is killed midway (its pseudo-terminal
hangs up) or stopped with SIGSTOP (the line stays, the device is silent).

What is judged: the watch says so once, as a hang-up or as a device that
stopped answering, with the last count it had; it ends with status 1, after
the stop and well within a few seconds of it; the log has no row for a
count the device did not send (the counts rise with the motion to the end,
and the last one is the last count told). Run: gone_device_test.py PELCOR
[TestClass ...].
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
import harness  # noqa: E402
from harness import CliCase, Sim  # noqa: E402
from live_view_test import CSV_HEADER, Terminal, read_csv  # noqa: E402

WITHIN_S = 5    # from the stop to the end of the watch: far beyond the
                # 0.1 s poll and the 1 s ping that notice it
WAIT_S = 20     # for what is to come while the device still answers
WATCH_S = "30"  # --for: a watch that misses the stop runs on past WITHIN_S

# How the device goes away, and what the watch is to say of it.
GONE = {
    "hang-up": (signal.SIGKILL,
                r"COM1: /dev/pts/\d+ hung up at (\d+\.\d{3}) s \(the program "
                r"at its other end, such as `pelcor sim`, ended\)"),
    "silent": (signal.SIGSTOP,
               r"COM1: the device stopped answering at (\d+\.\d{3}) s "
               r"\(no reply to Ping"),
}
TOLD = r"hung up at|stopped answering at"
LAST_COUNT = r"; its last count was (-?\d+)\."


def wait_until(what, seen, within=WAIT_S):
    deadline = time.monotonic() + within
    while not seen():
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {within} s")
        time.sleep(0.02)


def csv_rows(path):
    try:
        return read_csv(path)[1]
    except FileNotFoundError:
        return []


class GoneCase(CliCase):
    def stop_device(self, sim, sig, still_running, started):
        """Sends `sig` to the simulator once the watch has been running;
        gives when, or None when the watch had already ended, which only a
        stall (a reply missed) excuses."""
        if not harness.STALLS.in_time(still_running(), started,
                                      time.monotonic(), "watch running"):
            self.fail("the watch ended before the device went away")
        if not still_running():
            return None
        stopped = time.monotonic()
        sim.proc.send_signal(sig)
        return stopped

    def watch_until_gone(self, args, sim, sig, ready):
        """Runs `pelcor ARGS` piped against `sim`; once `ready(watch)` has
        seen it under way (and given what it read of its output), sends
        `sig` to the simulator and waits for the watch to end. Gives the
        stop's and the end's times, all the output and the status; None
        when a stall had ended the watch before the stop."""
        started = time.monotonic()
        watch = subprocess.Popen([harness.PELCOR, *args], env=sim.env(),
                                 text=True, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        try:
            head = ready(watch)
            stopped = self.stop_device(sim, sig, lambda: watch.poll() is None,
                                       started)
            if stopped is None:
                return None
            rest, _ = watch.communicate(timeout=WAIT_S + WITHIN_S)
            return stopped, time.monotonic(), head + rest, watch.returncode
        finally:
            if watch.poll() is None:
                watch.kill()
                watch.communicate()

    def check_end(self, stopped, ended, text, told, rc):
        """Status 1, after the stop and within WITHIN_S of it, and the
        message `told` once; gives the time it names and the last count."""
        self.assertEqual(rc, 1, text)
        self.assertLess(stopped, ended)
        self.assertLess(ended - stopped, WITHIN_S, text)
        self.assertEqual(len(re.findall(TOLD, text)), 1, text)
        m = re.search(told, text)
        self.assertIsNotNone(m, text)
        last = re.search(LAST_COUNT, text[m.start():])
        return float(m.group(1)), int(last.group(1)) if last else None

    def check_log(self, path, told_at, last_count):
        """A row for each answered poll only: counts that rise with the
        motion to the end (a frozen or stale count would repeat or fall),
        the last one the last count told, all before the poll that went
        unanswered."""
        header, rows = read_csv(path)
        self.assertEqual(header, [CSV_HEADER])
        self.assertGreaterEqual(len(rows), 5, rows)
        times = [float(r[0]) for r in rows]
        counts = [int(r[1]) for r in rows]
        self.assertTrue(all(a < b for a, b in zip(counts, counts[1:])), rows)
        self.assertEqual(counts[-1], last_count, rows)
        self.assertLess(times[-1], told_at, rows)


class PipedWatch(GoneCase):
    def test_a_device_that_goes_away_ends_the_watch(self):
        for gone, (sig, told) in GONE.items():
            with self.subTest(gone), Sim("--motion", "200") as sim, \
                    tempfile.TemporaryDirectory() as tmp:
                log = os.path.join(tmp, "kill.csv")

                def ready(watch):
                    wait_until("5 rows", lambda: len(csv_rows(log)) >= 5)
                    return ""
                run = self.watch_until_gone(
                    ["read", "--watch", "--for", WATCH_S, "--csv", log], sim,
                    sig, ready)
                if run is None:
                    continue
                stopped, ended, text, rc = run
                told_at, last = self.check_end(stopped, ended, text, told, rc)
                # The last line printed is the last count the device sent.
                lines = re.findall(r"^ *\d+\.\d{3} s  count (-?\d+)", text,
                                   re.M)
                self.assertEqual(int(lines[-1]), last, text)
                self.check_log(log, told_at, last)
                sim.stop(signal.SIGKILL)


class FullWindow(GoneCase):
    def test_the_message_stays_after_the_view(self):
        for gone, (sig, told) in GONE.items():
            with self.subTest(gone), Sim("--motion", "200") as sim, \
                    tempfile.TemporaryDirectory() as tmp:
                log = os.path.join(tmp, "kill.csv")
                started = time.monotonic()
                with Terminal([harness.PELCOR, "read", "--watch", "--for",
                               WATCH_S, "--csv", log], sim.exports) as term:
                    wait_until("5 rows", lambda: len(csv_rows(log)) >= 5)
                    running = not re.search(r"^rc=", term.screen(), re.M)
                    stopped = self.stop_device(sim, sig, lambda: running,
                                               started)
                    if stopped is None:
                        continue
                    after, ended = term.wait_for(
                        "exit status", lambda s: re.search(r"^rc=\d+", s,
                                                           re.M),
                        within=WAIT_S + WITHIN_S)
                    rc = int(re.search(r"^rc=(\d+)", after, re.M).group(1))
                    self.assertEqual(term.show("#{alternate_on}"), "0")
                    # On the terminal's own screen: the last answered poll,
                    # then why the view ended.
                    kept = term.screen(everything=True)
                told_at, last = self.check_end(stopped, ended, kept, told, rc)
                polls = re.findall(r"^ *\d+\.\d{3} s  count (-?\d+)  rate ",
                                   kept, re.M)
                self.assertEqual([int(c) for c in polls], [last], kept)
                self.check_log(log, told_at, last)
                sim.stop(signal.SIGKILL)


class WatchCompare(GoneCase):
    def test_a_device_that_goes_away_ends_the_watch(self):
        for gone, (sig, told) in GONE.items():
            with self.subTest(gone), Sim("--motion", "200") as sim:

                def ready(watch):
                    # The first reading is out once its line is.
                    first = watch.stdout.readline()
                    first += watch.stdout.readline()
                    self.assertRegex(first, r"PassedCompare\(1\) = [01]: "
                                            r"compare output (on|off)")
                    return first
                run = self.watch_until_gone(
                    ["watch-compare", "--for", WATCH_S], sim, sig, ready)
                if run is None:
                    continue
                stopped, ended, text, rc = run
                self.check_end(stopped, ended, text,
                               told + r".*; the compare output was (on|off)\.",
                               rc)
                sim.stop(signal.SIGKILL)


if __name__ == "__main__":
    harness.PELCOR = sys.argv.pop(1)
    harness.main_with_stall_watch()
