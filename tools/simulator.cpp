// `pelcor sim` and `pelcor demo`: the simulated counter device on a
// pseudo-terminal, alone with a protocol trace, or driven through every
// export by the library in the same process. POSIX only.

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "pelcor.h"
#include "sim/pty_device.h"
#include "sim_line.h"

namespace pelcor::cli {

namespace {

using sim::PtyDevice;
using Clock = std::chrono::steady_clock;

// A duration as floating-point seconds, for the trace's time column and the time limits.
double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void SleepMs(double ms) {
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

// The frames the device takes in. Its trace runs on the device's thread, so
// they are kept here under a lock and printed by the main thread.
class FrameLog {
 public:
  struct Entry {
    Clock::time_point at;
    sim::Frame frame;
  };

  // The trace callback runs on the device's thread, so each frame is appended under the lock and
  // wakes any Take that is waiting.
  void Attach(PtyDevice& device) {
    device.SetTrace([this](Clock::time_point at, const sim::Frame& f) {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back({at, f});
      arrived_.notify_all();
    });
  }

  // The host's settings as its line library reports them, as text.
  void AttachLine(PtyDevice& device) {
    // Each setting is formatted on the device's thread and kept only as text, for TakeSettings to
    // hand to the main thread.
    device.SetLineTrace(
        [this](Clock::time_point at, std::uint32_t speed, std::uint32_t lines) {
          char text[96];
          std::snprintf(text, sizeof text, "PC side: %u bit/s, DTR %s, RTS %s",
                        speed, lines & PELCOR_LINE_DTR ? "on" : "off",
                        lines & PELCOR_LINE_RTS ? "on" : "off");
          std::lock_guard<std::mutex> lock(mutex_);
          settings_.push_back({at, text});
        });
  }
  // Swapping under the lock empties the list, so each setting is printed once.
  std::vector<std::pair<Clock::time_point, std::string>> TakeSettings() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<Clock::time_point, std::string>> out;
    out.swap(settings_);
    return out;
  }

  // Waits until `n` frames are in, or for `patience`, then takes them all.
  std::vector<Entry> Take(std::size_t n = 0,
                          Clock::duration patience = Clock::duration::zero()) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before any wait, so with the defaults (n 0, zero patience) Take
    // returns at once with whatever has come in.
    arrived_.wait_for(lock, patience, [&] { return entries_.size() >= n; });
    std::vector<Entry> out;
    out.swap(entries_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Entry> entries_;
  std::vector<std::pair<Clock::time_point, std::string>> settings_;
};

// Why a result can differ from the expected one without a fault of the
// library's.
constexpr const char* kTooLate =
    "the device's answer came after the library had stopped waiting: this "
    "machine did not run the simulated device in time";

// Empty when the device sent nothing back; otherwise the reply bytes and the speed they went out
// at, printed after an arrow in the trace.
std::string Answer(const sim::Frame& f) {
  if (f.reply.empty()) return "";
  return sim::Hex(f.reply) + " at " + std::to_string(f.reply_baud) + " bit/s";
}

struct CompareState {
  bool cts;
  std::int32_t count;
  std::int32_t compare;
};

// Reads the model's CTS, count and compare value in one go, so the three describe the same moment.
CompareState Sample(PtyDevice& device) {
  auto m = device.model();
  return {m->cts(), m->count(), m->compare_value()};
}

std::string CompareText(const CompareState& s) {
  char buf[96];
  std::snprintf(buf, sizeof buf,
                "%s (count %" PRId32 " %s compare value %" PRId32 ")",
                s.cts ? "on" : "off", s.count, s.cts ? ">=" : "<", s.compare);
  return buf;
}

// The encoder turning at a steady rate: whole edges go to the device as
// time passes, the fraction is kept for later.
class Motion {
 public:
  explicit Motion(double edges_per_s) : rate_(edges_per_s) {}
  // Time since the last call is turned into owed edges, and only whole ones are moved. At 125
  // edges/s, 10 ms owes 1.25: Move(1), keeping 0.25; the next 10 ms makes 1.5: Move(1), keeping
  // 0.5. std::trunc rounds toward zero, so a rate of -125 keeps -0.25 the same way.
  void Advance(PtyDevice& device, Clock::time_point now) {
    if (rate_ != 0) {
      owed_ += rate_ * Seconds(now - last_);
      const double whole = std::trunc(owed_);
      if (whole != 0) {
        device.Move(static_cast<std::int64_t>(whole));
        owed_ -= whole;
      }
    }
    // last_ is updated even at rate 0, so a later change of rate would not count the idle time.
    last_ = now;
  }

 private:
  double rate_;
  double owed_ = 0;
  // Starts at construction, so the first Advance counts the time since then.
  Clock::time_point last_ = Clock::now();
};

// --- pelcor sim -------------------------------------------------------------

struct SimOptions {
  int port = 1;
  double motion = 0;
  bool silent = false, echo = false, chatter = false, any_speed = false;
  int short_reply = -1;
  double late_ms = 0;
  std::string chatter_byte = "0x55";
  double for_s = 0;
};

// Joins the enabled faults with ", ". Silent plus a 2.5 ms delay gives "silent (never answers),
// late (replies 2.5 ms late)"; with no faults it gives "none".
std::string FaultText(const sim::Faults& f) {
  std::string out;
  auto add = [&](const std::string& s) {
    out += (out.empty() ? "" : ", ") + s;
  };
  if (f.silent) add("silent (never answers)");
  if (f.echo) add("echo (sends back what it gets)");
  if (f.short_reply) {
    add("short (replies cut to " + std::to_string(*f.short_reply) + " bytes)");
  }
  if (f.late_ns) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "late (replies %.3g ms late)",
                  static_cast<double>(f.late_ns) / 1e6);
    add(buf);
  }
  if (f.chatter) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "chatter (sends 0x%02X unasked, nonstop)",
                  f.chatter_byte);
    add(buf);
  }
  return out.empty() ? "none" : out;
}

int RunSim(const SimOptions& o) {
  // Line buffering makes each trace line appear as soon as it is printed, even through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Before the path is out: a host may start and stop at once.
  CatchInterrupts();
  // Members are destroyed in reverse order, so declaring the log first keeps it alive until the
  // device is gone.
  FrameLog log;  // outlives the device, whose trace writes into it
  PtyDevice device(PtyDevice::Options{.check_speed = !o.any_speed});
  sim::Faults faults;
  faults.silent = o.silent;
  faults.echo = o.echo;
  // -1, the option's default, leaves short_reply unset; --short takes 0 to 3.
  if (o.short_reply >= 0) faults.short_reply = o.short_reply;
  // Milliseconds to nanoseconds: --late 2.5 gives 2,500,000.
  faults.late_ns = static_cast<std::int64_t>(o.late_ms * 1e6);
  faults.chatter = o.chatter;
  // --chatter-byte is checked to be 0 to 255 by its option, so the cast keeps its value.
  faults.chatter_byte = static_cast<std::uint8_t>(ToInt32Bits(o.chatter_byte));
  device.SetFaults(faults);
  log.Attach(device);
  log.AttachLine(device);

  // The slave path is what a host opens; it exists only while the device runs.
  const std::string& path = device.slave_path();
  const std::string library = LineLibraryPath();
  std::printf("pelcor sim: a simulated counter device on %s\n", path.c_str());
  std::printf(
      "Point the library's COM%d at it (in the shell that runs the "
      "host):\n",
      o.port);
  std::printf("  export PELCOR_COM%d=%s\n", o.port, path.c_str());
  // The export of the line and LD_PRELOAD is printed only when the line library's path is known;
  // without it a host sees a plain pseudo-terminal.
  if (!library.empty()) {
    std::printf(
        "and give the host the line's modem lines (CTS: the compare output) "
        "and line rate:\n");
    std::printf("  export %s=%s LD_PRELOAD=%s\n", PELCOR_LINE_ENV,
                device.line_path().c_str(), library.c_str());
  }
  std::printf(
      "Device: %u bit/s, count 0, compare value 0, multiplier 1; "
      "motion %g edges/s; faults: %s.\n",
      sim::kPowerOnBaud, o.motion, FaultText(faults).c_str());
  // The first sample is both printed and kept, so the loop reports only changes of the compare
  // output.
  CompareState last = Sample(device);
  std::printf("The compare output (CTS) shows here too. Now %s.\n",
              CompareText(last).c_str());
  std::printf(
      "Each frame received: seconds, bytes (hex), meaning, -> the "
      "answer. Ctrl-C ends.\n");

  Motion motion(o.motion);
  // Times are counted from the device's start, the same origin as the frames' own times.
  const Clock::time_point t0 = device.started_at();
  std::size_t frames = 0;
  // Settings are printed before frames, and each frame with its answer if any; frames counts them
  // for the last line.
  auto print_frames = [&] {
    for (const auto& [at, text] : log.TakeSettings()) {
      std::printf("%10.3f  %s\n", Seconds(at - t0), text.c_str());
    }
    for (const FrameLog::Entry& e : log.Take()) {
      const std::string answer = Answer(e.frame);
      std::printf("%10.3f  %-17s  %s%s%s\n", Seconds(e.at - t0),
                  sim::Hex(e.frame.bytes).c_str(), e.frame.meaning.c_str(),
                  answer.empty() ? "" : "  -> ", answer.c_str());
      ++frames;
    }
  };
  // Each pass, about every 10 ms, prints what came in, moves the encoder and samples CTS; a --for
  // of 0 runs until Ctrl-C.
  while (!Interrupted() &&
         (o.for_s <= 0 || Seconds(Clock::now() - t0) < o.for_s)) {
    print_frames();
    const Clock::time_point now = Clock::now();
    motion.Advance(device, now);
    const CompareState s = Sample(device);
    // Only changes are printed, and last is updated every pass, so each change is shown once.
    if (s.cts != last.cts) {
      std::printf("%10.3f  compare output (CTS) %s\n", Seconds(now - t0),
                  CompareText(s).c_str());
    }
    last = s;
    SleepMs(10);
  }
  // The device is stopped before the last look, so no frame can arrive after it and be missed by
  // the count.
  device.Stop();
  print_frames();  // those that came in since the last look
  std::printf("pelcor sim: stopped after %zu frame%s; %s is gone.\n", frames,
              frames == 1 ? "" : "s", path.c_str());
  return kExitOk;
}

// --- pelcor demo -----------------------------------------------------------

constexpr int kPort = 1;

// One call in the demo: its text, its purpose, the call itself, what it should return, and how to
// put the result into words.
struct Step {
  std::string call;  // as a host writes it
  std::string what;  // what it is for
  std::function<std::int32_t()> run;
  std::optional<std::int32_t> expected;  // unset: depends on the platform
  std::size_t frames;                    // how many the device takes in
  // Turns the call's result into the text printed after "=".
  std::function<std::string(std::int32_t)> meaning;
};

// Makes a lambda that returns it have the std::string return type that Step::meaning needs.
std::string Fixed(const char* text) { return text; }

class Demo {
 public:
  // With check_speed on, a byte sent at another speed than the device's is lost, which the
  // mismatched-speed Ping step relies on.
  Demo() : device_(PtyDevice::Options{.check_speed = true}) {
    log_.Attach(device_);
    // On a terminal the demo pauses between steps and redraws the live read-out in place;
    // otherwise it prints plain lines.
    tty_ = StdoutIsTerminal();
  }

  int Run() {
    const Clock::time_point t0 = Clock::now();
    const std::string& path = device_.slave_path();
    // The library finds COM1 here when it opens it, in InitComm; the line
    // library, when preloaded, makes it a line with CTS and line rate.
    ::setenv("PELCOR_COM1", path.c_str(), 1);
    ListLine(device_.line_path());
    // line_ is true only when the line library is loaded and the device has a line; only then does
    // the live read-out check PassedCompare.
    line_ = LineLibraryLoaded() && !device_.line_path().empty();
    std::printf(
        "Pelcor demo: the library's functions driving a simulated counter "
        "device.\nThe device runs in this process on the pseudo-terminal %s, "
        "and COM1 points at it:\n  PELCOR_COM1=%s\nEach step shows the call, "
        "the bytes on the line as the device decoded them (> from the PC,\n"
        "< the device's answer) and the call's result (=).\n%s",
        path.c_str(), path.c_str(),
        line_ ? "The line runs at its real rate, and CTS carries the device's "
                "compare output.\n"
              : "A plain pseudo-terminal: bytes move at once, and there is no "
                "CTS to read.\n");
    CatchInterrupts();

    int n = 0;
    // The steps run in order, and each relies on the state the earlier ones leave: the count of
    // 1000 and the ×4 multiplier, for example, are what the live read-out starts from.
    for (const Step& s : Steps()) {
      if (Interrupted()) break;
      Show(++n, s);
      Pause();
    }
    if (!Interrupted()) {
      LiveReadOut(++n);
      Pause();
    }
    // CloseComm runs even after Ctrl-C, so COM1 is closed before the device stops.
    Show(++n,
         {"CloseComm(1)", "close COM1", [] { return CloseComm(kPort); }, 0, 0,
          [](std::int32_t) {
            return Fixed("COM1 is closed; nothing goes on the line");
          }});
    device_.Stop();

    const double took = Seconds(Clock::now() - t0);
    // Ctrl-C gives kExitInterrupted and any !! step gives kExitDevice. Answers that came too late
    // (~) alone still give kExitOk.
    if (Interrupted()) {
      std::printf("\ninterrupted after %.1f s\n", took);
      return kExitInterrupted;
    }
    if (surprises_ != 0) {
      std::printf(
          "\n%d step(s) did not give the result expected (marked "
          "!!), in %.1f s\n",
          surprises_, took);
      return kExitDevice;
    }
    std::printf("\nAll %d steps gave the results expected, in %.1f s", n, took);
    if (late_ != 0) {
      std::printf(", but for %d answer(s) that came too late (marked ~)",
                  late_);
    }
    std::printf(".\n");
    return kExitOk;
  }

 private:
  // Nineteen steps, followed by the live read-out and CloseComm. The expected value is checked
  // against each call's result; the frames value is how many frames Show waits for.
  std::vector<Step> Steps() {
    auto done = [](const char* text) {
      return [text](std::int32_t) { return Fixed(text); };
    };
    return {
        {"InitComm(1)", "open COM1: 9600 bit/s, 8N1, DTR and RTS off",
         [] { return InitComm(kPort); }, 0, 0,
         done("COM1 is open and set up; nothing goes on the line")},
        {"Ping(1)", "check that the device answers", [] { return Ping(kPort); },
         1, 1, done("the device answered 0x34")},
        {"ResetCounter(1)", "clear the count",
         [] { return ResetCounter(kPort); }, 0, 1,
         done("done; no reply is read")},
        {"SetPosition(1, 1000)", "preset the count to 1000",
         [] { return SetPosition(kPort, 1000); }, 0, 6,
         done("done; no reply is read")},
        {"ReadPosition(1)", "read the count",
         [] { return ReadPosition(kPort); }, 1000, 1, done("the count")},
        {"SetCompare(1, 1500)", "load the compare value 1500",
         [] { return SetCompare(kPort, 1500); }, 0, 4,
         done("done; the compare output is on while the count is >= 1500")},
        {"SetMultiplier(1, 4)", "count each encoder edge four times",
         [] { return SetMultiplier(kPort, 4); }, 0, 1,
         done("done; the one-byte reply is read, not checked")},
        {"SetMultiplier(1, 3)", "ask for a multiplier the device lacks",
         [] { return SetMultiplier(kPort, 3); }, 1, 0,
         done("refused, nothing sent: the multipliers are 0, 1, 2 and 4")},
        {"EnableIndex(1)", "enable the index input",
         [] { return EnableIndex(kPort); }, 0, 1,
         done("the device confirmed with 0x45")},
        {"DisableIndex(1)", "disable the index input",
         [] { return DisableIndex(kPort); }, 0, 1,
         done("the device confirmed with 0x44")},
        {"Initialize(1, 0x05, 0x0A0B0C0D)", "send the set-up command",
         [] { return Initialize(kPort, 0x05, 0x0A0B0C0D); }, 0, 1,
         done("done; the one-byte reply is read, not checked")},
        {"ChangeBaud(1, 19200)", "move both ends to 19200 bit/s",
         [] { return ChangeBaud(kPort, 19200); }, 0, 1,
         done("the device answered at the old speed; then both ends "
              "switched")},
        {"Ping(1)", "check the device at 19200 bit/s",
         [] { return Ping(kPort); }, 1, 1, done("the device answered")},
        {"ChangeLocalBaudRate(1, 9600)", "move the PC side alone to 9600",
         [] { return ChangeLocalBaudRate(kPort, 9600); }, 0, 0,
         done("done; the device still runs at 19200 bit/s")},
        {"Ping(1)", "ping with the two ends at different speeds",
         [] { return Ping(kPort); }, 0, 1,
         done("no answer: the byte was lost to the speed mismatch")},
        {"ChangeLocalBaudRate(1, 19200)", "the PC side back to 19200",
         [] { return ChangeLocalBaudRate(kPort, 19200); }, 0, 0,
         done("done; both ends at 19200 bit/s again")},
        {"ChangeBaud(1, 9600)", "both ends back to 9600 bit/s",
         [] { return ChangeBaud(kPort, 9600); }, 0, 1,
         done("both ends at 9600 bit/s")},
        {"ChangeBaud(1, 300)", "ask for a speed the device lacks",
         [] { return ChangeBaud(kPort, 300); }, 1, 0,
         [](std::int32_t) {
           return std::string("refused, nothing sent: the speeds are ") +
                  kSpeeds + " bit/s";
         }},
        {"PassedCompare(1)", "has the compare output (CTS) changed?",
         [] { return PassedCompare(kPort); }, std::nullopt, 0,
         [](std::int32_t r) {
           // PassedCompare gives 0 or 1 when it can read CTS; any other value is passed to
           // OsErrorText as the system's error.
           if (r == 0 || r == 1) {
             return std::string(r ? "changed" : "not changed");
           }
           return "the system's " + OsErrorText(r) +
                  ": a pseudo-terminal has no CTS line to read";
         }},
    };
  }

  // Pauses only on a terminal, so output to a pipe or a file runs without delays.
  void Pause() {
    if (tty_) SleepMs(150);
  }

  // Each frame as the device decoded it (>), then its reply with the speed it was sent at (<) when
  // there is one.
  void Frames(const std::vector<FrameLog::Entry>& entries) {
    if (entries.empty()) std::printf("      (nothing on the line)\n");
    for (const FrameLog::Entry& e : entries) {
      std::printf("      > %-18s %s\n", sim::Hex(e.frame.bytes).c_str(),
                  e.frame.meaning.c_str());
      if (!e.frame.reply.empty()) {
        std::printf("      < %-18s at %u bit/s\n",
                    sim::Hex(e.frame.reply).c_str(), e.frame.reply_baud);
      }
    }
  }

  // True when the device took in a frame that it answers only after the
  // library had stopped waiting for the answer (less a round trip): a
  // virtual machine can leave the device's thread unscheduled for tens of
  // milliseconds, longer than the library's timeouts.
  static bool AnsweredTooLate(const std::vector<FrameLog::Entry>& entries,
                              Clock::time_point returned) {
    // A frame that has a reply and was logged less than 1 ms before the call returned, or after
    // it, counts as answered too late.
    for (const FrameLog::Entry& e : entries) {
      if (!e.frame.reply.empty() &&
          e.at > returned - std::chrono::milliseconds(1)) {
        return true;
      }
    }
    return false;
  }

  // Prints the step, runs it, collects the frames it caused, prints the result, and counts an
  // unexpected result as late (~) or as a surprise (!!).
  void Show(int n, const Step& s) {
    std::printf("\n%2d  %-32s %s\n", n, s.call.c_str(), s.what.c_str());
    std::fflush(stdout);
    const std::int32_t r = s.run();
    const Clock::time_point returned = Clock::now();
    // Frames without a reply may still be on their way to the device.
    const auto patience =
        s.frames ? std::chrono::seconds(1) : std::chrono::milliseconds(20);
    // With frames expected, this waits up to 1 s for that many, then takes all that came in.
    const std::vector<FrameLog::Entry> entries = log_.Take(s.frames, patience);
    Frames(entries);
    // Steps with no expected value, such as PassedCompare, never count as a surprise.
    const bool surprise = s.expected && r != *s.expected;
    std::printf("      = %-18" PRId32 " %s\n", r, s.meaning(r).c_str());
    // An unexpected result whose answer came too late counts in late_, not surprises_, so it does
    // not change the exit status.
    if (surprise && AnsweredTooLate(entries, returned)) {
      std::printf("      ~  expected %" PRId32 ", but %s\n", *s.expected,
                  kTooLate);
      ++late_;
    } else if (surprise) {
      std::printf("      !! expected %" PRId32 "\n", *s.expected);
      ++surprises_;
    }
    std::fflush(stdout);
  }

  // The encoder swings the count between 1000 and 2000 and back, so that it
  // crosses the compare value; the library reads it every 50 ms.
  void LiveReadOut(int n) {
    // The triangle peaks at 125 × 2 = 250 edges; at ×4 that is 1000 counts above the 1000 that
    // SetPosition left, and it crosses 1500 at 125 edges. Over 6 s the crossings fall near t = 1,
    // 3 and 5 s.
    constexpr double kSeconds = 6, kEveryMs = 50, kEdgesPerS = 125;
    constexpr double kPeriodS = 4;
    std::printf(
        "\n%2d  live read-out for %.0f s: ReadPosition(1) and "
        "PassedCompare(1) every %.0f ms\n",
        n, kSeconds, kEveryMs);
    std::printf(
        "      the encoder swings back and forth at %.0f edges/s, "
        "x4 = %.0f counts/s;\n      each read is > 01 and < the four "
        "count bytes (not shown one by one)\n",
        kEdgesPerS, kEdgesPerS * 4);
    const Clock::time_point t0 = Clock::now();
    std::int64_t edges_done = 0;
    CompareState last = Sample(device_);
    int changes = 0, reads = 0, wrong_reads = 0, late_reads = 0;
    int wrong_passes = 0;
    std::size_t frames = 0;
    double last_line = -1;
    auto line = [&](double t, std::int32_t count, std::int32_t passed,
                    bool cts) {
      char buf[160];
      std::snprintf(buf, sizeof buf,
                    "      %5.2f s  ReadPosition = %-6" PRId32
                    " PassedCompare = %-3" PRId32
                    " simulated compare output: %s",
                    t, count, passed, cts ? "on" : "off");
      return std::string(buf);
    };
    std::string shown;
    for (;;) {
      const double t = Seconds(Clock::now() - t0);
      if (t >= kSeconds || Interrupted()) break;
      // Triangle: up for half the period, down for the other half.
      const double phase = std::fmod(t, kPeriodS);
      const double target =
          kEdgesPerS * (phase < kPeriodS / 2 ? phase : kPeriodS - phase);
      // Truncation to whole edges; the difference from the last target goes to Move, and it is
      // negative on the way down.
      const auto edges = static_cast<std::int64_t>(target);
      device_.Move(edges - edges_done);
      edges_done = edges;

      const std::int32_t count = ReadPosition(kPort);
      const Clock::time_point returned = Clock::now();
      const std::int32_t passed = PassedCompare(kPort);
      ++reads;
      const CompareState s = Sample(device_);
      const std::vector<FrameLog::Entry> entries =
          log_.Take(1, std::chrono::milliseconds(200));
      frames += entries.size();
      // The library's count is compared with the model's count sampled after the reads; a mismatch
      // counts as late when the answer came too late, and as wrong otherwise.
      if (count != s.count) {
        ++(AnsweredTooLate(entries, returned) ? late_reads : wrong_reads);
      }
      // With CTS on the line, PassedCompare tells each change of the
      // compare output between two reads, and only those.
      if (line_ && passed != (s.cts != last.cts ? 1 : 0)) ++wrong_passes;
      if (s.cts != last.cts) {
        ++changes;
        const std::string note = [&] {
          char buf[160];
          std::snprintf(buf, sizeof buf,
                        "      %5.2f s  compare output turned %s", t,
                        CompareText(s).c_str());
          return std::string(buf);
        }();
        // On a terminal, the note overwrites the line being redrawn, padded to its width, and ends
        // with a newline, so the read-out restarts below it.
        if (tty_) {
          std::printf("\r%-*s\n", static_cast<int>(shown.size()), note.c_str());
        } else {
          std::printf("%s\n", note.c_str());
        }
      }
      last = s;
      const std::string next = line(t, count, passed, s.cts);
      if (tty_) {
        // Spaces over what is left of a longer line before.
        std::printf("\r%s%*s", next.c_str(),
                    static_cast<int>(shown.size() > next.size()
                                         ? shown.size() - next.size()
                                         : 0),
                    "");
      } else if (t - last_line >= 0.5 || passed == 1) {
        std::printf("%s\n", next.c_str());
        last_line = t;
      }
      shown = next;
      std::fflush(stdout);
      SleepMs(kEveryMs);
    }
    if (tty_) std::printf("\n");
    std::printf(
        "      = %d reads (%zu frames on the line), %d compare-output "
        "changes\n",
        reads, frames, changes);
    if (late_reads != 0) {
      std::printf(
          "      ~  %d read(s) kept the bytes of the read before, as "
          "the library does when %s\n",
          late_reads, kTooLate);
      late_ += late_reads;
    }
    // Fewer than 2 changes also counts as a surprise: the swing should cross the compare value at
    // least twice in 6 s.
    if (wrong_reads != 0 || changes < 2) {
      std::printf(
          "      !! expected every read to match the device's count "
          "(%d did not) and at least 2 changes\n",
          wrong_reads);
      ++surprises_;
    }
    if (wrong_passes != 0) {
      std::printf(
          "      !! expected PassedCompare to give 1 at each change of the "
          "compare output and 0 between (%d did not)\n",
          wrong_passes);
      ++surprises_;
    }
  }

  FrameLog log_;  // outlives the device, whose trace writes into it
  PtyDevice device_;
  bool tty_ = false;
  bool line_ = false;  // CTS and line rate, through the line library
  int surprises_ = 0;
  int late_ = 0;  // answers the device gave after the library stopped waiting
};

}  // namespace

void AddSimulatorCommands(CLI::App& app, int& exit_code) {
  // static, so the options outlive this function, which only registers the subcommand; the parser
  // fills them, and the callback reads them later.
  static SimOptions so;
  CLI::App* sim = app.add_subcommand(
      "sim",
      "run a simulated counter device on a new pseudo-terminal and trace "
      "every frame it gets");
  sim->add_option("-p,--port", so.port,
                  "print the PELCOR_COMn line for this port, 1 to 4")
      ->check(CLI::Range(1, 4))
      ->capture_default_str();
  sim->add_option("--motion", so.motion,
                  "encoder edges per second (negative: backwards); the count "
                  "moves by this times the multiplier")
      ->capture_default_str();
  sim->add_flag("--silent", so.silent, "never answer");
  sim->add_flag("--echo", so.echo, "send back every byte received instead");
  sim->add_option("--short", so.short_reply,
                  "cut every reply to this many bytes")
      ->check(CLI::Range(0, 3));
  sim->add_option("--late", so.late_ms, "start every reply this many ms late")
      ->check(CLI::Range(0.0, 10000.0));
  sim->add_flag("--chatter", so.chatter, "send a byte unasked, nonstop");
  sim->add_option("--chatter-byte", so.chatter_byte, "the byte to chatter")
      ->check(NumberIn(0, 255))
      ->type_name("BYTE")
      ->capture_default_str();
  sim->add_flag("--any-speed", so.any_speed,
                "take bytes sent at any speed (by default a byte sent at "
                "another speed than the device's is lost, as on a line)");
  sim->add_option("--for", so.for_s, "stop after this many seconds")
      ->check(CLI::NonNegativeNumber);
  // The callback runs after parsing, and exit_code is captured by reference, so it must outlive
  // the parse.
  sim->callback([&exit_code] { exit_code = RunSim(so); });

  app.add_subcommand("demo",
                     "walk through every operation against a simulated "
                     "device in this process (about 10 s)")
      ->callback([&exit_code] {
        // Before the device: its line needs the library in this process.
        PreloadLineLibrary();
        // Stdout is line-buffered before the Demo is constructed, and the Demo's temporary lives
        // for the whole of Run.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        exit_code = Demo().Run();
      });
}

}  // namespace pelcor::cli
