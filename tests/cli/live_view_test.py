"""`pelcor read --watch` as a person sees it, in a real terminal, and its
CSV log, against `pelcor sim --motion N`.

The live view runs in a detached tmux session of a known size, on a tmux
server of its own; `capture-pane` gives the screen as the person would see
it, `resize-window` and `send-keys` act as they would. Each wait below is for
what the screen is to come to show, with a generous deadline; what it then
shows is judged once. Run: live_view_test.py PELCOR [TestClass ...].
"""

import csv
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
import harness  # noqa: E402
from harness import CliCase, Sim, run  # noqa: E402

CSV_HEADER = "time_s,count,compare_output"
TITLE = re.compile(r"^COM1 every (\d+) ms, (\d+\.\d) s \(Ctrl-C ends\)", re.M)
STATUS = re.compile(r"^count (-?\d+) +rate ([+-]\d+\.\d) counts/s +(.*?) *$",
                    re.M)
CHART_ROW = re.compile(r"^ *(-?\d*) \|(.*)$")
AXIS = re.compile(r"^ *\+-+$")
WAIT_S = 20  # for what the screen is to show; far beyond what it takes


def compare_shown(screen):
    """The compare output's phrase on the view's status line, if there."""
    m = STATUS.search(screen)
    return m.group(3) if m else None


def seconds_shown(screen):
    """The time in the view's title, if there."""
    m = TITLE.search(screen)
    return float(m.group(2)) if m else 0.0


def rate_is_near(rate, edges_per_s, multiplier):
    """The shown rate against the motion: averaged over a second of polls,
    so only roughly the same."""
    want = edges_per_s * multiplier
    return 0.7 * abs(want) <= abs(rate) <= 1.3 * abs(want) and rate * want > 0


class Terminal:
    """A tmux server of its own with one window, COLS x ROWS, that runs
    ARGV with ENV through bash; bash then prints rc=STATUS and keeps the
    pane open, so that the screen left behind can be looked at."""

    def __init__(self, argv, env, cols=100, rows=30):
        self.tmux = harness.tool("tmux", "these tests need tmux "
                                         "(apt-get install tmux)")
        self.dir = tempfile.mkdtemp(prefix="pelcor-tmux-")
        conf = os.path.join(self.dir, "tmux.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write("set -g status off\n")  # the pane is the whole window
        self.base = [self.tmux, "-S", os.path.join(self.dir, "socket"),
                     "-f", conf]
        # tmux itself without the simulated line or the test's ports.
        self.tmux_env = {k: v for k, v in os.environ.items()
                         if not k.startswith("PELCOR_")
                         and k not in ("LD_PRELOAD", "TMUX")}
        command = shlex.join(["env", *(f"{k}={v}" for k, v in env.items()),
                              *argv])
        self.cmd("new-session", "-d", "-x", str(cols), "-y", str(rows),
                 "-s", "view", "bash", "-c",
                 f'{command}; echo "rc=$?"; exec sleep 600')

    def cmd(self, *args):
        return subprocess.run([*self.base, *args], env=self.tmux_env,
                              text=True, capture_output=True, check=True,
                              timeout=10).stdout

    def screen(self, everything=False):
        """The screen; or all the lines written on it and scrolled off it,
        each as written, unwrapped."""
        return self.cmd("capture-pane", "-p",
                        *(["-J", "-S", "-"] if everything else []),
                        "-t", "view")

    def show(self, fmt):
        return self.cmd("display-message", "-p", "-t", "view", fmt).strip()

    def wait_for(self, what, seen, within=WAIT_S):
        """The first screen for which seen(screen) is true, and when."""
        deadline = time.monotonic() + within
        while True:
            screen = self.screen()
            if seen(screen):
                return screen, time.monotonic()
            if time.monotonic() > deadline:
                raise AssertionError(f"no {what} within {within} s:\n{screen}")
            time.sleep(0.05)

    def signal_command(self, sig):
        """Sends `sig` to the command, the child of the pane's bash."""
        bash = int(self.show("#{pane_pid}"))
        with open(f"/proc/{bash}/task/{bash}/children", encoding="ascii") as f:
            os.kill(int(f.read().split()[0]), sig)

    def close(self):
        subprocess.run([*self.base, "kill-server"], env=self.tmux_env,
                       capture_output=True, timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def chart(screen):
    """The chart's rows as (label, plot), and its axis lines."""
    lines = screen.split("\n")
    rows = [(m.group(1), m.group(2)) for m in map(CHART_ROW.match, lines) if m]
    return rows, [line for line in lines if AXIS.match(line)]


def drawn_for(cols, rows):
    """Whether a screen is the whole view drawn for a window of that size:
    the title on top, the axis and the time line at the foot as wide as the
    window (what a window that shrank keeps of an older view has no "now" at
    its right edge)."""
    def seen(screen):
        lines = screen.split("\n")[:rows]
        return (len(lines) == rows and TITLE.match(lines[0]) is not None
                and AXIS.match(lines[-2]) is not None
                and len(lines[-2]) == cols and len(lines[-1]) == cols
                and lines[-1].endswith("now"))
    return seen


def axis_age(screen):
    """The age on the time axis, and the column where it is written."""
    lines = screen.rstrip("\n").split("\n")
    at = [i for i, line in enumerate(lines) if AXIS.match(line)][-1]
    m = re.search(r"-(\d+\.\d) s", lines[at + 1])
    return float(m.group(1)), m.start()


def oldest_mark(screen):
    """The leftmost column of the chart that has a mark."""
    return min(line.find("*") for line in screen.split("\n")
               if CHART_ROW.match(line) and "*" in line)


def newest_rows(rows):
    """The rows with a mark in the rightmost column that has one: where the
    newest poll is drawn."""
    column = max(plot.rstrip().rfind("*") for _, plot in rows)
    return [i for i, (_, plot) in enumerate(rows)
            if len(plot) > column and plot[column] == "*"]


def read_csv(path):
    with open(path, encoding="utf-8", newline="") as f:
        text = f.read()
    lines = text.splitlines()
    return lines[:1], list(csv.reader(lines[1:]))


class LiveCase(CliCase):
    def check_csv(self, path, edges_per_s, multiplier, compare, states,
                  span):
        """The log of a watch every 100 ms: the header, a row per poll with
        its time, a count that went the motion's way, and the compare output
        on exactly while the count had reached the compare value (one
        change, from states[0] to states[1]); empty columns without CTS."""
        header, rows = read_csv(path)
        self.assertEqual(header, [CSV_HEADER])
        self.assertGreaterEqual(len(rows), 10, rows)
        self.assertTrue(all(len(r) == 3 for r in rows), rows)
        times = [float(r[0]) for r in rows]
        counts = [int(r[1]) for r in rows]
        outputs = [r[2] for r in rows]
        self.assertEqual(times, sorted(set(times)), "times rise")
        self.assertLess(times[0], 0.5)
        # Polls no closer together than asked; late ones are the machine's.
        gap = (times[-1] - times[0]) / (len(times) - 1)
        self.assertGreaterEqual(gap, 0.095, times)
        self.assertTrue(harness.STALLS.in_time(gap < 0.15, *span,
                                               "poll interval"), times)
        rate = edges_per_s * multiplier
        steps = [b - a for a, b in zip(counts, counts[1:])]
        went = all(s * rate >= 0 for s in steps) and counts[-1] != counts[0]
        self.assertTrue(harness.STALLS.in_time(went, *span, "counts"), counts)
        if states is None:
            self.assertEqual(set(outputs), {""}, rows)
            return
        flag = {"off": "0", "on": "1"}
        self.assertEqual(outputs[0], flag[states[0]], rows)
        self.assertEqual(outputs[-1], flag[states[1]], rows)
        self.assertEqual(sum(a != b for a, b in zip(outputs, outputs[1:])), 1,
                         rows)
        # On while count >= compare value, give or take 0.1 s of motion:
        # the count and CTS are read one after the other.
        slack = abs(rate) * 0.1
        right = all((c >= compare - slack) if o == "1" else
                    (c < compare + slack) for c, o in zip(counts, outputs))
        self.assertTrue(harness.STALLS.in_time(right, *span, "crossing"),
                        rows)


# --- On a terminal --------------------------------------------------------
# Each row: edges/s, multiplier, compare value, the compare output's state
# before and after the count crosses it (None: a plain pseudo-terminal, no
# CTS), and what ends the view: Ctrl-C typed, or SIGTERM. The count starts
# at 0 as the view starts.

TERMINAL_CASES = [
    ("forward, crossing on", 300, 1, 900, ("off", "on"), "C-c"),
    ("backward at multiplier 2, crossing off", -150, 2, -900, ("on", "off"),
     "C-c"),
    ("plain pseudo-terminal, no CTS", 300, 1, None, None, signal.SIGTERM),
]


class OnATerminal(LiveCase):
    def test_the_live_view(self):
        for name, edges, mult, compare, states, ends in TERMINAL_CASES:
            with self.subTest(name), Sim("--motion", str(edges)) as sim, \
                    tempfile.TemporaryDirectory() as tmp:
                self.watch(sim, tmp, edges, mult, compare, states, ends)

    def watch(self, sim, tmp, edges, mult, compare, states, ends):
        env = dict(sim.exports)
        host_env = sim.env()
        if states is None:
            # No line library: a plain pseudo-terminal, without modem lines.
            env = {sim.port: sim.path}
            host_env.pop("LD_PRELOAD", None)
            host_env.pop("PELCOR_SIM_LINES", None)
        # The preset first: it fills the register that holds the compare
        # value too.
        for args in (["multiplier", str(mult)], ["preset", "0"],
                     ["compare", str(compare or 0)]):
            self.check_answer(run(args, host_env), 0, r"= 0")
        log = os.path.join(tmp, "watch.csv")
        with Terminal([harness.PELCOR, "read", "--watch", "--csv", log],
                      env) as term:
            start = time.monotonic()
            first, _ = term.wait_for(
                "view", lambda s: STATUS.search(s) and TITLE.search(s))
            self.assertEqual(TITLE.search(first).group(1), "100", first)
            if states is None:
                self.assertRegex(first, r"compare output: none, COM1 has no "
                                        r"CTS")
                later, at = term.wait_for(
                    "view 2 s on", lambda s: seconds_shown(s) >= 2.0)
            else:
                self.assertEqual(compare_shown(first),
                                 f"compare output {states[0]}", first)
                want = f"compare output {states[1]}"
                later, at = term.wait_for(
                    want, lambda s: compare_shown(s) == want)
            count = int(STATUS.search(later).group(1))
            rate = float(STATUS.search(later).group(2))
            moved = (count - int(STATUS.search(first).group(1))) * edges > 0
            self.assertTrue(harness.STALLS.in_time(moved, start, at, "count"),
                            first + later)
            self.assertTrue(harness.STALLS.in_time(
                rate_is_near(rate, edges, mult), at - 1.5, at, "rate"), later)

            # The chart fills the window: 100 wide, most of 30 high; its
            # labels span the count; the newest poll is at its top when the
            # count climbs, at its bottom when it falls.
            rows, axis = chart(later)
            self.assertEqual([len(a) for a in axis], [100], later)
            self.assertGreaterEqual(len(rows), 20, later)
            high, low = int(rows[0][0]), int(rows[-1][0])
            self.assertTrue(low <= count <= high, later)
            newest = newest_rows(rows)
            self.assertTrue(harness.STALLS.in_time(
                newest[0 if edges > 0 else -1] ==
                (0 if edges > 0 else len(rows) - 1), at - 1.5, at, "chart"),
                later)

            # The time axis spans the polls drawn, not the window: the age
            # of the oldest, under its column, is no more than the time
            # watched.
            age, at = axis_age(later)
            self.assertLessEqual(age, seconds_shown(later), later)
            self.assertEqual(at, oldest_mark(later), later)

            # A smaller window: the chart drawn anew to its width and height.
            term.cmd("resize-window", "-t", "view", "-x", "72", "-y", "18")
            resized, _ = term.wait_for("view 72 x 18", drawn_for(72, 18))
            rows, _ = chart(resized)
            self.assertTrue(8 <= len(rows) < 18, resized)
            self.assertTrue(all(len(line) <= 72
                                for line in resized.split("\n")), resized)

            # The log can be followed while the view runs.
            header, polls = read_csv(log)
            self.assertEqual(header, [CSV_HEADER])
            self.assertGreaterEqual(len(polls), 10, polls)

            if ends == "C-c":
                term.cmd("send-keys", "-t", "view", "C-c")
            else:
                term.signal_command(ends)
            after, _ = term.wait_for("exit status",
                                     lambda s: re.search(r"^rc=\d+", s, re.M))
            end = time.monotonic()
            self.assertRegex(after, r"(?m)^rc=130$")
            self.assertEqual(term.show("#{alternate_on}"), "0")
            self.assertEqual(term.show("#{cursor_flag}"), "1")
            # The terminal's own screen keeps the start and the last poll.
            kept = term.screen(everything=True)
            self.assertRegex(kept, r"watching the count on COM1 every 100 ms"
                                   r"; a row per poll in .*watch\.csv")
            self.assertRegex(kept, r"\d+\.\d{3} s  count -?\d+  rate ")
            if states is None:
                self.assertRegex(kept, r"PassedCompare\(1\) = \d+: the modem "
                                       r"status of COM1 cannot be read")
        self.check_csv(log, edges, mult, compare, states, (start, end))


class Resizing(LiveCase):
    def test_a_resize_redraws_at_once_between_polls(self):
        # Polls 6 s apart: a chart of the new width within 3 s of the resize
        # was drawn for the resize, not for a poll.
        with Sim() as sim, Terminal([harness.PELCOR, "read", "--watch",
                                     "--interval", "6000"], sim.exports,
                                    cols=90, rows=24) as term:
            term.wait_for("view 90 x 24", drawn_for(90, 24))
            term.cmd("resize-window", "-t", "view", "-x", "60", "-y", "16")
            resized, _ = term.wait_for("view 60 x 16", drawn_for(60, 16),
                                       within=3)
            self.assertGreaterEqual(len(chart(resized)[0]), 8, resized)


# --- Piped, and the CSV log ------------------------------------------------

PIPED_CASES = [
    # edges/s, multiplier, compare value, states as above
    ("forward, crossing on", 400, 1, 400, ("off", "on")),
    ("backward, plain pseudo-terminal", -400, 1, None, None),
]


class Piped(LiveCase):
    def test_lines_and_log(self):
        for name, edges, mult, compare, states in PIPED_CASES:
            with self.subTest(name), Sim("--motion", str(edges)) as sim, \
                    tempfile.TemporaryDirectory() as tmp:
                env = sim.env()
                if states is None:
                    env.pop("LD_PRELOAD", None)
                    env.pop("PELCOR_SIM_LINES", None)
                for args in (["preset", "0"], ["compare", str(compare or 0)]):
                    self.check_answer(run(args, env), 0, r"= 0")
                log = os.path.join(tmp, "watch.csv")
                rc, text = run(["read", "--watch", "--for", "2", "--csv", log],
                               env)
                span = harness.LAST_SPAN
                self.assertEqual(rc, 0, text)
                # Plain lines, each change of count with its rate.
                lines = re.findall(r"^ *\d+\.\d{3} s  count (-?\d+)(?:  rate "
                                   r"([+-]\d+\.\d) counts/s)?(.*)$", text,
                                   re.M)
                self.assertGreaterEqual(len(lines), 10, text)
                rate = float(lines[-1][1])
                self.assertTrue(harness.STALLS.in_time(
                    rate_is_near(rate, edges, mult), span[1] - 1.5, span[1],
                    "rate"), text)
                said = re.findall(r"PassedCompare\(1\) = \d+: the modem status"
                                  r" of COM1 cannot be read", text)
                if states is None:
                    self.assertEqual(len(said), 1, text)  # said once
                    self.assertEqual({rest for *_, rest in lines}, {""}, text)
                else:
                    self.assertEqual(said, [], text)
                    self.assertEqual(lines[0][2], f"  compare output "
                                                  f"{states[0]}", text)
                    self.assertEqual(lines[-1][2], f"  compare output "
                                                   f"{states[1]}", text)
                self.check_csv(log, edges, mult, compare, states, span)

    def test_a_log_that_cannot_be_written_stops_before_the_port(self):
        with tempfile.TemporaryDirectory() as tmp:
            cases = [
                (["--watch", "--csv", os.path.join(tmp, "no", "x.csv")],
                 r"--csv .*/no/x\.csv: cannot write to it: No such file or "
                 r"directory"),
                (["--watch", "--csv", tmp],
                 r"--csv .*: cannot write to it: Is a directory"),
                (["--csv", os.path.join(tmp, "x.csv")],
                 r"--csv requires --watch"),
            ]
            for args, pattern in cases:
                with self.subTest(args=args), Sim() as sim:
                    self.check(run(["read", *args], sim.env()), 2, pattern)
                    rc, trace = sim.stop()
                    # The port was never opened: no speed set, no frame.
                    self.assertEqual(rc, 0, trace)
                    self.assertNotIn("PC side", trace)
                    self.assertRegex(trace, r"stopped after 0 frames")


if __name__ == "__main__":
    harness.PELCOR = sys.argv.pop(1)
    harness.main_with_stall_watch()
