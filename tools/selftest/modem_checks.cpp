// `pelcor selftest`: CTS and DSR through the plug (plug_checks.h). RTS and
// DTR are each turned on and off while the other is held, once held off and
// once on, and CTS must follow RTS and DSR follow DTR within kModemBoundMs.
// CTS carries the device's compare output, which PassedCompare reads; the
// library holds DTR and RTS off and never reads DSR, so that pair shows only
// that the plug and the adapter are whole.
#include <algorithm>
#include <array>

#include "platform/serial.h"
#include "tools/base/console.h"
#include "tools/ports/port_hints.h"
#include "tools/selftest/plug_checks.h"
#include "tools/selftest/selftest_limits.h"

namespace pelcor::cli {

namespace {

struct Lines {
  bool rts, dtr;
};
// Both off, then each line in turn changes while the other is held: RTS
// with DTR off, DTR with RTS on, RTS with DTR on, DTR with RTS off.
constexpr std::array<Lines, 5> kSteps{{{false, false},
                                       {true, false},
                                       {true, true},
                                       {false, true},
                                       {false, false}}};

const char* OnOff(bool on) { return on ? "on" : "off"; }

// An input of the port and the output of the PC's that the plug joins it to.
struct Follower {
  const char* input;   // "CTS"
  const char* output;  // "RTS"
  os::DWORD bit;       // its modem status bit
  bool Expected(const Lines& l) const {
    return bit == os::MS_CTS_ON ? l.rts : l.dtr;
  }
  bool failed = false;
  std::string failure{};  // how it failed, when it did
  std::int64_t worst_ns = 0;
};

std::string StepText(std::size_t step) {
  const Lines& now = kSteps[step];
  if (step == 0) return "with RTS and DTR off";
  const Lines& before = kSteps[step - 1];
  return before.rts != now.rts ? Fmt("after RTS %s with DTR held %s",
                                     OnOff(now.rts), OnOff(now.dtr))
                               : Fmt("after DTR %s with RTS held %s",
                                     OnOff(now.dtr), OnOff(now.rts));
}

// Sets one step's lines and waits until the followers that still work
// show them, or kModemGiveUpMs; false when the port failed.
bool RunStep(PlugPort& plug, std::size_t step,
             std::array<Follower, 2>& followers) {
  const Lines& lines = kSteps[step];
  const std::int64_t start = os::MonotonicNanos();
  if (!plug.SetLines(lines.rts, lines.dtr)) return false;
  std::array<std::int64_t, 2> followed_at{-1, -1};
  for (;;) {
    os::DWORD status = 0;
    if (!plug.ModemStatus(&status)) return false;
    const std::int64_t now = os::MonotonicNanos();
    bool all = true;
    for (std::size_t i = 0; i < followers.size(); ++i) {
      const Follower& f = followers[i];
      if (f.failed) continue;
      // A line that flickers has followed only once it stays.
      if (((status & f.bit) != 0) != f.Expected(lines)) {
        followed_at[i] = -1;
        all = false;
      } else if (followed_at[i] < 0) {
        followed_at[i] = now - start;
      }
    }
    if (all || now - start >= kModemGiveUpMs * kNanosPerMs) break;
    SleepMs(0.2);
  }
  for (std::size_t i = 0; i < followers.size(); ++i) {
    Follower& f = followers[i];
    if (f.failed) continue;
    if (followed_at[i] < 0) {
      f.failed = true;
      f.failure = Fmt("%s, %s stayed %s for %lld ms", StepText(step).c_str(),
                      f.input, OnOff(!f.Expected(lines)),
                      static_cast<long long>(kModemGiveUpMs));
    } else {
      f.worst_ns = std::max(f.worst_ns, followed_at[i]);
    }
  }
  return true;
}

void Judge(const Follower& f, Tally& tally) {
  const bool cts = f.bit == os::MS_CTS_ON;
  const char* pins = cts ? "DB9 pins 7 and 8" : "DB9 pins 4 and 6";
  if (f.failed) {
    const std::string what = Fmt("%s does not follow %s: %s: ", f.input,
                                 f.output, f.failure.c_str());
    tally.Add(Mark::kProblem,
              what + (cts ? "PassedCompare cannot work on this adapter (the "
                            "device's compare output reaches the PC on CTS). "
                            "Check that the plug joins RTS to CTS (" +
                                std::string(pins) +
                                "); if it does, this adapter or its cable "
                                "does not carry CTS: use one that does"
                          : "the library holds DTR off and reads no DSR, so "
                            "the device works without them, but the plug or "
                            "the adapter lacks that pair: check that the "
                            "plug joins DTR to DSR (" +
                                std::string(pins) + ")"));
    return;
  }
  const std::string how =
      Fmt("%s follows %s (%s), on and off, with %s held off and on", f.input,
          f.output, pins, cts ? "DTR" : "RTS");
  if (f.worst_ns > kModemBoundMs * kNanosPerMs) {
    tally.Add(Mark::kProblem,
              how + Fmt(", but up to %.1f ms late (bound %lld ms)%s",
                        Ms(f.worst_ns), static_cast<long long>(kModemBoundMs),
                        cts ? ": PassedCompare sees the device's compare "
                              "output that late (a serial device server "
                              "reports the modem lines on its own schedule, "
                              "ser2net once a second)"
                            : ""));
    return;
  }
  tally.Add(Mark::kOk,
            how +
                Fmt(", each time within %.1f ms (bound %lld ms)",
                    Ms(f.worst_ns), static_cast<long long>(kModemBoundMs)) +
                (cts ? ": PassedCompare can read the device's compare output "
                       "on this adapter"
                     : "; the library holds DTR off and reads no DSR, so "
                       "this shows only that the plug and the adapter are "
                       "whole"));
}

}  // namespace

void CheckModemLines(PlugPort& plug, int port, Tally& tally) {
  os::DWORD status = 0;
  if (!plug.ModemStatus(&status)) {
    const std::string hint = NoModemStatusHint(port);
    tally.Add(Mark::kProblem,
              Fmt("%s has no modem lines: GetCommModemStatus fails with %s. "
                  "PassedCompare cannot work on this port (the device's "
                  "compare output reaches the PC on CTS)",
                  ComName(port).c_str(), ErrorText(plug.error()).c_str()) +
                  (hint.empty() ? "" : ". " + hint),
              2);
    return;
  }
  std::array<Follower, 2> followers{
      {{.input = "CTS", .output = "RTS", .bit = os::MS_CTS_ON},
       {.input = "DSR", .output = "DTR", .bit = kMsDsrOn}}};
  for (std::size_t step = 0; step < kSteps.size(); ++step) {
    if (!RunStep(plug, step, followers)) {
      tally.Add(Mark::kProblem,
                Fmt("the modem lines of %s stopped working %s (%s): has the "
                    "adapter gone?",
                    ComName(port).c_str(), StepText(step).c_str(),
                    ErrorText(plug.error()).c_str()),
                2);
      return;
    }
  }
  for (const Follower& f : followers) Judge(f, tally);
}

}  // namespace pelcor::cli
