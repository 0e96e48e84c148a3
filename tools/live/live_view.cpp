// `pelcor read --watch`: the count polled every --interval ms until --for
// runs out or Ctrl-C. On a terminal, a full-window view on the alternate
// screen (live_chart.h draws it), painted by a thread of its own so that a
// slow terminal never makes a poll late; piped, one line per change, as
// scripts read it. With --csv, a row per poll in a file as well.
//
// A count is taken only when the device answers a ping right after the read
// (answered_read.h): the first poll it does not answer ends the watch, told
// once, with the port's hang-up when the port says so, and with no row or
// line for the count it did not send.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "pelcor.h"
#include "tools/base/command_line.h"
#include "tools/base/console.h"
#include "tools/device/answered_read.h"
#include "tools/device/result_text.h"
#include "tools/device/session.h"
#include "tools/live/live_chart.h"
#include "tools/live/live_terminal.h"
#include "tools/ports/port_hints.h"
#include "tools/subcommands.h"

namespace pelcor::cli {

namespace {

// The chart's columns: one poll each at the default interval, the polls of
// about this long each when they come faster.
constexpr double kLeastSlotS = 0.1;
// The widest window the chart keeps polls for, in columns.
constexpr std::size_t kWidestChart = 1000;
// Frames no closer together than this: the eye does not need more.
constexpr auto kLeastFrameGap = std::chrono::milliseconds(40);

constexpr const char* kEnterScreen = "\x1b[?1049h\x1b[?25l\x1b[2J";
constexpr const char* kLeaveScreen = "\x1b[?25h\x1b[?1049l";

// The compare output as PassedCompare tells it. The first call compares
// with "off", the state before any call, so its flag gives the level; each
// later 1 flips it. A port without modem status gives an error code
// instead: that is told once, and later results say nothing of the output
// (they are still asked for: they tell a port that hung up).
class CompareOutput {
 public:
  explicit CompareOutput(int port) : port_(port) {}

  std::optional<bool> Take(std::int32_t result) {
    if (!why_none_.empty()) return std::nullopt;
    if (result != 0 && result != 1) {
      why_none_ = ExplainModemStatusError(port_, result);
      phrase_ = "compare output: none, " + ComName(port_) + " has no CTS";
      return std::nullopt;
    }
    if (result == 1) on_ = !on_;
    phrase_ = on_ ? "compare output on" : "compare output off";
    return on_;
  }
  const std::string& phrase() const { return phrase_; }
  const std::string& why_none() const { return why_none_; }

 private:
  int port_;
  bool on_ = false;
  std::string phrase_ = "compare output -";
  std::string why_none_;
};

// --csv: a header line, then a row per poll, each flushed so that the file
// can be followed as it grows.
class CsvLog {
 public:
  CsvLog() = default;
  CsvLog(const CsvLog&) = delete;
  CsvLog& operator=(const CsvLog&) = delete;
  ~CsvLog() {
    if (file_ != nullptr) std::fclose(file_);
  }
  // False, with errno, when the file cannot be written.
  bool Open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) return false;
    std::fputs("time_s,count,compare_output\n", file_);
    return std::fflush(file_) == 0;
  }
  void Add(const Poll& p) {
    if (file_ == nullptr) return;
    std::fprintf(file_, "%.3f,%" PRId32 ",%s\n", p.t, p.count,
                 !p.compare   ? ""
                 : *p.compare ? "1"
                              : "0");
    std::fflush(file_);
  }

 private:
  std::FILE* file_ = nullptr;
};

// What the polling and the painting share, under the mutex.
struct Watch {
  explicit Watch(double interval_ms)
      : history(interval_ms / 1000,
                std::max<std::int64_t>(
                    1, std::llround(kLeastSlotS * 1000 / interval_ms)),
                kWidestChart) {}
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;         // time is up, or Ctrl-C
  bool interrupted = false;  // Ctrl-C or termination
  bool resized = false;
  std::string went_away;  // why the watch ended early: the device went
  std::uint64_t polls = 0;
  CountHistory history;
  std::string compare;  // the compare output's phrase
};

void OnEvent(Watch& s, ConsoleEvents::Event e) {
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (e == ConsoleEvents::Event::kResize) {
      s.resized = true;
    } else {
      s.stop = s.interrupted = true;
    }
  }
  s.wake.notify_all();
}

// Polls on the grid of intervals from the start until --for runs out, the
// watch stops, or the device does not answer a poll; each answered poll
// goes to the CSV log, to the history, then to `on_poll` with the rate. A
// late poll does not make the next ones late: ticks it overran are left
// out.
template <typename OnPoll>
void PollUntilStopped(int port, const WatchOptions& w, Watch& s,
                      CompareOutput& compare, CsvLog& csv, OnPoll on_poll) {
  using Ms = std::chrono::duration<double, std::milli>;
  const auto step =
      std::chrono::duration_cast<Clock::duration>(Ms(w.interval_ms));
  const Clock::time_point t0 = Clock::now();
  const Clock::time_point end =
      w.for_s > 0
          ? t0 + std::chrono::duration_cast<Clock::duration>(Ms(w.for_s * 1000))
          : Clock::time_point::max();
  std::int64_t tick = 0;
  std::optional<std::int32_t> last_count;
  for (;;) {
    Poll p;
    p.tick = tick;
    const AnsweredRead read = ReadAnswered(port);
    p.t = SecondsSince(t0);
    const std::int32_t passed = PassedCompare(port);
    // One lost reply (a byte garbled on the line, a stalled machine) leaves
    // that poll out; the device has gone when a second ping goes unanswered
    // too, or the port hung up.
    const bool one_lost =
        !read.answered && !HungUpBy(port, passed) && Ping(port) == 1;
    if (!read.answered && !one_lost) {
      const std::string last =
          last_count ? Fmt("its last count was %" PRId32, *last_count)
                     : std::string("no count had come from it yet");
      std::lock_guard<std::mutex> lock(s.mutex);
      s.went_away = WentAway(port, p.t, HungUpBy(port, passed),
                             "no reply to Ping after ReadPosition", last);
      s.stop = true;
      break;
    }
    if (!one_lost) {
      p.count = read.count;
      last_count = read.count;
      p.compare = compare.Take(passed);
      csv.Add(p);
      std::optional<double> rate;
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.history.Add(p);
        ++s.polls;
        s.compare = compare.phrase();
        rate = s.history.Rate();
      }
      s.wake.notify_all();
      on_poll(p, rate);
    }

    tick = std::max(tick + 1, (Clock::now() - t0) / step + 1);
    const Clock::time_point due = t0 + step * tick;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.wake.wait_until(lock, std::min(due, end), [&] { return s.stop; });
    if (!s.stop && Clock::now() >= end) s.stop = true;
    if (s.stop) break;
  }
  s.wake.notify_all();
}

// Piped: a line for the first poll and for each change, as before there
// was a view, now with the rate and the compare output.
int PlainLines(const PortOptions& o, const WatchOptions& w, CsvLog& csv) {
  Watch s(w.interval_ms);
  const ConsoleEvents events(false,
                             [&s](ConsoleEvents::Event e) { OnEvent(s, e); });
  CompareOutput compare(o.port);
  std::optional<Poll> last;
  PollUntilStopped(
      o.port, w, s, compare, csv,
      [&](const Poll& p, std::optional<double> rate) {
        if (!last && !compare.why_none().empty()) {
          Say(compare.why_none() + " The count is watched without it.");
        }
        if (!last || p.count != last->count || p.compare != last->compare) {
          Say(PollLine(p, rate));
          std::fflush(stdout);
        }
        last = p;
      });
  if (!s.went_away.empty()) {
    Complain(s.went_away);
    return kExitDevice;
  }
  return s.interrupted ? kExitInterrupted : kExitOk;
}

// The lines at their places on the screen; `clear` first clears it all.
std::string Frame(const std::vector<std::string>& lines, TerminalSize size,
                  bool clear) {
  std::string f = clear ? "\x1b[2J" : "";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    f += "\x1b[" + std::to_string(i + 1) + ";1H" + lines[i];
    // Not after a full line: the cursor still stands on its last character.
    if (static_cast<int>(lines[i].size()) < size.cols) f += "\x1b[K";
  }
  if (static_cast<int>(lines.size()) < size.rows) {
    f += "\x1b[" + std::to_string(lines.size() + 1) + ";1H\x1b[J";
  }
  return f;
}

// The painting thread: a frame for each new poll and each resize, no more
// than one a kLeastFrameGap, until the watch stops.
void Paint(Watch& s, const std::string& where, const std::string& log) {
  std::unique_lock<std::mutex> lock(s.mutex);
  std::uint64_t shown = 0;
  Clock::time_point last_frame{};
  bool clear = false;
  for (;;) {
    s.wake.wait(lock, [&] { return s.stop || s.resized || s.polls != shown; });
    if (s.stop) return;
    s.wake.wait_until(lock, last_frame + kLeastFrameGap,
                      [&] { return s.stop; });
    if (s.stop) return;
    clear = clear || s.resized;
    s.resized = false;
    shown = s.polls;
    const TerminalSize size = StdoutWindow().value_or(TerminalSize{80, 24});
    const double t = s.history.latest() ? s.history.latest()->t : 0;
    const ViewText text{
        Fmt("%s, %.1f s (Ctrl-C ends)%s", where.c_str(), t, log.c_str()),
        s.compare};
    const std::string frame =
        Frame(DrawView(text, s.history, size.cols, size.rows), size, clear);
    clear = false;
    lock.unlock();
    std::fwrite(frame.data(), 1, frame.size(), stdout);
    std::fflush(stdout);
    last_frame = Clock::now();
    lock.lock();
  }
}

// The alternate screen with the cursor hidden, for as long as this lives.
struct AlternateScreen {
  AlternateScreen() {
    std::fputs(kEnterScreen, stdout);
    std::fflush(stdout);
  }
  ~AlternateScreen() {
    std::fputs(kLeaveScreen, stdout);
    std::fflush(stdout);
  }
};

// On a terminal: the full-window view; after it, the last answered poll
// and why the watch ended early, if it did, stay on the terminal's own
// screen.
int FullWindow(const PortOptions& o, const WatchOptions& w,
               const std::string& where, const std::string& log, CsvLog& csv) {
  const EscapeSequences escapes;
  if (!escapes.available()) return PlainLines(o, w, csv);
  Watch s(w.interval_ms);
  const ConsoleEvents events(true,
                             [&s](ConsoleEvents::Event e) { OnEvent(s, e); });
  CompareOutput compare(o.port);
  std::optional<Poll> last;
  std::optional<double> last_rate;
  {
    const AlternateScreen screen;
    std::thread painter([&] { Paint(s, where, log); });
    PollUntilStopped(o.port, w, s, compare, csv,
                     [&](const Poll& p, std::optional<double> rate) {
                       last = p;
                       last_rate = rate;
                     });
    painter.join();
  }
  if (!compare.why_none().empty()) Say(compare.why_none());
  if (last) Say(PollLine(*last, last_rate));
  if (!s.went_away.empty()) {
    Complain(s.went_away);
    return kExitDevice;
  }
  return s.interrupted ? kExitInterrupted : kExitOk;
}

}  // namespace

int WatchCount(const PortOptions& o, const WatchOptions& w) {
  // The file first: a path that cannot be written is a mistake on the
  // command line, told before the port is touched.
  CsvLog csv;
  if (!w.csv_path.empty() && !csv.Open(w.csv_path)) {
    Complain(Fmt("--csv %s: cannot write to it: %s", w.csv_path.c_str(),
                 std::strerror(errno)));
    return kExitUsage;
  }
  return OnDevice(o, [&] {
    const std::string where =
        Fmt("%s every %g ms", ComName(o.port).c_str(), w.interval_ms);
    const std::string log =
        w.csv_path.empty() ? "" : "; a row per poll in " + w.csv_path;
    std::printf("watching the count on %s%s (Ctrl-C ends)\n", where.c_str(),
                log.c_str());
    std::fflush(stdout);
    if (StdoutIsTerminal()) return FullWindow(o, w, where, log, csv);
    return PlainLines(o, w, csv);
  });
}

}  // namespace pelcor::cli
