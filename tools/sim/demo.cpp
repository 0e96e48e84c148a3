// `pelcor demo`: every export driving the simulated counter device, which
// runs in the same process on a pseudo-terminal, with the bytes each call
// puts on the line and what its result means. POSIX only.

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pelcor.h"
#include "tools/base/command_line.h"
#include "tools/base/console.h"
#include "tools/device/device_values.h"
#include "tools/live/live_terminal.h"
#include "tools/ports/port_hints.h"
#include "tools/sim/line_preload.h"
#include "tools/sim/sim_view.h"
#include "tools/subcommands.h"

namespace pelcor::cli {

namespace {

using sim::PtyDevice;

// Why a result can differ from the expected one without a fault of the
// library's.
constexpr const char* kTooLate =
    "the device's answer came after the library had stopped waiting: this "
    "machine did not run the simulated device in time";

// COM1, which Run points at the pseudo-terminal through PELCOR_COM1 before the first InitComm.
constexpr int kPort = 1;

// A step is run by Show. The result r is checked against expected, when set, and the log waits for
// frames entries, e.g. 6 for SetPosition and 0 for calls that send nothing.
struct Step {
  std::string call;  // as a host writes it
  std::string what;  // what it is for
  std::function<std::int32_t()> run;
  std::optional<std::int32_t> expected;  // unset: depends on the platform
  std::size_t frames;                    // how many the device takes in
  std::function<std::string(std::int32_t)> meaning;
};

class Demo {
 public:
  // The log is attached before any call, so each frame the device decodes lands in log_. tty_
  // decides the pauses and how the live read-out is drawn.
  Demo() : device_(PtyDevice::Options{.check_speed = true}) {
    log_.Attach(device_);
    tty_ = StdoutIsTerminal();
  }

  int Run() {
    const Clock::time_point t0 = Clock::now();
    const std::string& path = device_.slave_path();
    // The library finds COM1 here when it opens it, in InitComm; the line
    // library, when preloaded, makes it a line with CTS and line rate.
    ::setenv("PELCOR_COM1", path.c_str(), 1);
    ListLine(device_.line_path());
    // line_ chooses the intro's wording and whether the live read-out checks PassedCompare against
    // the compare output.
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
    // After Ctrl-C the remaining steps are skipped, but CloseComm still runs and the device is
    // stopped before kExitInterrupted is returned.
    CatchInterrupts();

    int n = 0;
    for (const Step& s : Steps()) {
      if (Interrupted()) break;
      Show(++n, s);
      Pause();
    }
    if (!Interrupted()) {
      LiveReadOut(++n);
      Pause();
    }
    // This step runs even after an interrupt, so COM1 is closed before device_.Stop().
    Show(++n,
         {"CloseComm(1)", "close COM1", [] { return CloseComm(kPort); }, 0, 0,
          [](std::int32_t) {
            return std::string("COM1 is closed; nothing goes on the line");
          }});
    device_.Stop();

    const double elapsed_s = Seconds(Clock::now() - t0);
    if (Interrupted()) {
      std::printf("\ninterrupted after %.1f s\n", elapsed_s);
      return kExitInterrupted;
    }
    // Interrupted outranks surprises for the exit status. Late answers are only reported and never
    // make the exit status fail.
    if (surprises_ != 0) {
      std::printf(
          "\n%d step(s) did not give the result expected (marked "
          "!!), in %.1f s\n",
          surprises_, elapsed_s);
      return kExitDevice;
    }
    std::printf("\nAll %d steps gave the results expected, in %.1f s", n,
                elapsed_s);
    if (late_ != 0) {
      std::printf(", but for %d answer(s) that came too late (marked ~)",
                  late_);
    }
    std::printf(".\n");
    return kExitOk;
  }

 private:
  // The order matters, since each step finds the state the earlier ones left. ReadPosition expects
  // the 1000 that SetPosition loaded. The Ping expecting 0 follows ChangeLocalBaudRate to 9600
  // while the device is at 19200, and the next two steps set both ends back. Refused calls expect
  // 1 with 0 frames.
  std::vector<Step> Steps() {
    // The meaning of a result that means the same whatever it is.
    auto means = [](const char* text) {
      return [text](std::int32_t) { return std::string(text); };
    };
    return {
        {"InitComm(1)", "open COM1: 9600 bit/s, 8N1, DTR and RTS off",
         [] { return InitComm(kPort); }, 0, 0,
         means("COM1 is open and set up; nothing goes on the line")},
        {"Ping(1)", "check that the device answers", [] { return Ping(kPort); },
         1, 1, means("the device answered 0x34")},
        {"ResetCounter(1)", "clear the count",
         [] { return ResetCounter(kPort); }, 0, 1,
         means("done; no reply is read")},
        {"SetPosition(1, 1000)", "preset the count to 1000",
         [] { return SetPosition(kPort, 1000); }, 0, 6,
         means("done; no reply is read")},
        {"ReadPosition(1)", "read the count",
         [] { return ReadPosition(kPort); }, 1000, 1, means("the count")},
        {"SetCompare(1, 1500)", "load the compare value 1500",
         [] { return SetCompare(kPort, 1500); }, 0, 4,
         means("done; the compare output is on while the count is >= 1500")},
        {"SetMultiplier(1, 4)", "count each encoder edge four times",
         [] { return SetMultiplier(kPort, 4); }, 0, 1,
         means("done; the one-byte reply is read, not checked")},
        {"SetMultiplier(1, 3)", "ask for a multiplier the device lacks",
         [] { return SetMultiplier(kPort, 3); }, 1, 0,
         [](std::int32_t) {
           return std::string("refused, nothing sent: the multipliers are ") +
                  kMultipliers;
         }},
        {"EnableIndex(1)", "enable the index input",
         [] { return EnableIndex(kPort); }, 0, 1,
         means("the device confirmed with 0x45")},
        {"DisableIndex(1)", "disable the index input",
         [] { return DisableIndex(kPort); }, 0, 1,
         means("the device confirmed with 0x44")},
        {"Initialize(1, 0x05, 0x0A0B0C0D)", "send the set-up command",
         [] { return Initialize(kPort, 0x05, 0x0A0B0C0D); }, 0, 1,
         means("done; the one-byte reply is read, not checked")},
        {"ChangeBaud(1, 19200)", "move both ends to 19200 bit/s",
         [] { return ChangeBaud(kPort, 19200); }, 0, 1,
         means("the device answered at the old speed; then both ends "
               "switched")},
        {"Ping(1)", "check the device at 19200 bit/s",
         [] { return Ping(kPort); }, 1, 1, means("the device answered")},
        {"ChangeLocalBaudRate(1, 9600)", "move the PC side alone to 9600",
         [] { return ChangeLocalBaudRate(kPort, 9600); }, 0, 0,
         means("done; the device still runs at 19200 bit/s")},
        {"Ping(1)", "ping with the two ends at different speeds",
         [] { return Ping(kPort); }, 0, 1,
         means("no answer: the byte was lost to the speed mismatch")},
        {"ChangeLocalBaudRate(1, 19200)", "the PC side back to 19200",
         [] { return ChangeLocalBaudRate(kPort, 19200); }, 0, 0,
         means("done; both ends at 19200 bit/s again")},
        {"ChangeBaud(1, 9600)", "both ends back to 9600 bit/s",
         [] { return ChangeBaud(kPort, 9600); }, 0, 1,
         means("both ends at 9600 bit/s")},
        {"ChangeBaud(1, 300)", "ask for a speed the device lacks",
         [] { return ChangeBaud(kPort, 300); }, 1, 0,
         [](std::int32_t) {
           return "refused, nothing sent: the speeds are " +
                  DeviceSpeedsText() + " bit/s";
         }},
        {"PassedCompare(1)", "has the compare output (CTS) changed?",
         [] { return PassedCompare(kPort); }, std::nullopt, 0,
         [](std::int32_t r) {
           // Any result other than 0 or 1 is shown as a system error through OsErrorText; its
           // expected value is unset, so it never counts as a surprise.
           if (r == 0 || r == 1) {
             return std::string(r ? "changed" : "not changed");
           }
           return "the system's " + OsErrorText(r) +
                  ": a pseudo-terminal has no CTS line to read";
         }},
    };
  }

  // Pauses happen only on a terminal, so piped output is not slowed.
  void Pause() {
    if (tty_) SleepMs(150);
  }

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
    // Example: a call returns at T. A reply logged at T - 0.5 ms counts as too late, and one
    // logged at T - 2 ms does not. Entries without a reply are never too late.
    for (const FrameLog::Entry& e : entries) {
      if (!e.frame.reply.empty() &&
          e.at > returned - std::chrono::milliseconds(1)) {
        return true;
      }
    }
    return false;
  }

  // After the call, the log waits up to 1 s for the expected frames, or 20 ms when none are
  // expected so that a stray one still shows. A wrong result with a late answer counts in late_
  // (~); any other wrong result counts in surprises_ (!!).
  void Show(int n, const Step& s) {
    std::printf("\n%2d  %-32s %s\n", n, s.call.c_str(), s.what.c_str());
    std::fflush(stdout);
    const std::int32_t r = s.run();
    const Clock::time_point returned = Clock::now();
    // Frames without a reply may still be on their way to the device.
    const auto patience =
        s.frames ? std::chrono::seconds(1) : std::chrono::milliseconds(20);
    const std::vector<FrameLog::Entry> entries = log_.Take(s.frames, patience);
    Frames(entries);
    const bool surprise = s.expected && r != *s.expected;
    std::printf("      = %-18" PRId32 " %s\n", r, s.meaning(r).c_str());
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
    // Worked numbers: the edges rise from 0 to 125 × 2 = 250 in half a period (2 s) and fall back.
    // With the x4 multiplier that is 1000 counts, so the count goes from 1000 to 2000. It crosses
    // the compare value 1500 near 1 s, 3 s and 5 s, which is why at least 2 changes are expected
    // in 6 s.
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
      // The target is cut to whole edges, and only the difference from edges_done is moved; it is
      // negative on the way down.
      const auto edges = static_cast<std::int64_t>(target);
      device_.Move(edges - edges_done);
      edges_done = edges;

      const std::int32_t count = ReadPosition(kPort);
      const Clock::time_point returned = Clock::now();
      const std::int32_t passed = PassedCompare(kPort);
      ++reads;
      // The device is sampled after both calls, and its count is compared with what ReadPosition
      // returned.
      const CompareState s = Sample(device_);
      const std::vector<FrameLog::Entry> entries =
          log_.Take(1, std::chrono::milliseconds(200));
      frames += entries.size();
      if (count != s.count) {
        // A mismatch counts as late when the read's answer came after the library stopped waiting,
        // and as wrong otherwise.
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
        // On a terminal the note overwrites the status line, padded to that line's length, then
        // ends with a newline. The note stays on screen, and the status line is drawn again below
        // it.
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
    // Fewer than 2 changes means the count never crossed the compare value as the swing should
    // make it.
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

  // Members are destroyed in reverse order, so declaring log_ before device_ is what keeps it
  // alive while the device stops; the two must not be swapped.
  FrameLog log_;  // outlives the device, whose trace writes into it
  PtyDevice device_;
  bool tty_ = false;
  bool line_ = false;  // CTS and line rate, through the line library
  int surprises_ = 0;
  int late_ = 0;  // answers the device gave after the library stopped waiting
};

}  // namespace

void AddDemoCommand(CLI::App& app, int& exit_code) {
  app.add_subcommand("demo",
                     "walk through every operation against a simulated "
                     "device in this process (about 10 s)")
      ->footer(
          "Exit status: 0 done, 1 the demo went wrong (a step did not give "
          "the result expected), 2 a bad command line, 130 stopped by "
          "Ctrl-C.")
      ->callback([&exit_code] {
        // Before the device: its line needs the library in this process.
        PreloadLineLibrary();
        // Line buffering makes each finished line appear as it is printed, even through a pipe.
        // The \r redraws still need the explicit fflush calls.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        exit_code = Demo().Run();
      });
}

}  // namespace pelcor::cli
