// Judging the library's figures against its targets.
#include "bench/targets.h"

#include <cstdarg>
#include <cstdio>

namespace pelcor::bench {
namespace {

// Formats into a 240-byte buffer; vsnprintf cuts longer lines short.
[[gnu::format(printf, 1, 2)]] std::string Format(const char* format, ...) {
  char line[240];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

}  // namespace

// For each kind, a skipped C peer is noted once. Then, for every export, the library must have
// figures, and its shortest call must not end earlier than the floor less the tolerance. Only
// where a timed wait runs out are its median overhead and median CPU time compared with the C
// peer's.
std::vector<std::string> MissedTargets(const Figures& figures,
                                       const Results& results) {
  std::vector<std::string> missed;
  for (Kind kind : kKinds) {
    // at() requires results to hold the C peer's run for every kind; if one is missing it throws
    // std::out_of_range.
    const Run& c_run = results.at(kParties[kCPeer]).at(kind);
    if (!c_run.skipped.empty()) {
      missed.push_back(std::string("nothing to compare with (") +
                       KindName(kind) + "): the C peer " + c_run.skipped);
    }
    for (const Case& c : kCases) {
      const std::string what =
          std::string(c.name) + " (" + KindName(kind) + ")";
      const Stats* lib = Find(figures, Key(kParties[kLibrary], kind, c.name));
      if (!lib) {
        missed.push_back(what + ": no samples");
        continue;
      }
      const double floor = c.floor_ms[static_cast<int>(kind)];
      // The minimum call is checked because one early wake is enough to fail. With a 12.0 ms
      // floor, a call of 11.4 ms is below 11.5 ms and is listed.
      if (lib->min_ms < floor - kEarlyToleranceMs) {
        missed.push_back(
            Format("%s: a call took %.3f ms, early: floor %.1f ms less %.1f ms",
                   what.c_str(), lib->min_ms, floor, kEarlyToleranceMs));
      }
      if (!WaitRunsOut(c, kind)) continue;
      const Stats* peer = Find(figures, Key(kParties[kCPeer], kind, c.name));
      if (!peer) {
        // When the C peer was skipped for this kind, that has already been listed once, so each
        // export does not repeat it.
        if (c_run.skipped.empty()) {
          missed.push_back(what + ": no samples of the C peer");
        }
        continue;
      }
      // With the C peer at 0.40 ms, the limit is 0.34 ms, so a library overhead of 0.35 ms is
      // listed as missed.
      if (lib->overhead_ms > kOverheadShareOfCPeer * peer->overhead_ms) {
        missed.push_back(
            Format("%s: overhead %.3f ms, %.2f x the C peer's %.3f ms, target "
                   "<= %.2f x",
                   what.c_str(), lib->overhead_ms,
                   lib->overhead_ms / peer->overhead_ms, peer->overhead_ms,
                   kOverheadShareOfCPeer));
      }
      // The median call: waiting by spinning would show in every call,
      // while a stall of this virtual machine that lands in one call's CPU
      // time is not the library's (the batch mean is in the JSON).
      if (lib->cpu_median_us > peer->cpu_median_us) {
        missed.push_back(Format(
            "%s: CPU %.1f us a call (median; %.1f us over the batch), the C "
            "peer's %.1f us",
            what.c_str(), lib->cpu_median_us, lib->cpu_us,
            peer->cpu_median_us));
      }
    }
  }
  return missed;
}

void PrintTargets(const std::vector<std::string>& missed) {
  // The rules printed here use the same two constants that MissedTargets applies.
  std::printf(
      "\ntargets for libpelcor.so, against the C peer in the same rounds, "
      "wherever a timed wait runs out (the drains of ReadPosition,\n"
      "Ping, EnableIndex and DisableIndex, and every reply timeout on a "
      "silent device): median overhead <= %.2f x the C peer's,\n"
      "and CPU a call (median) <= the C peer's; on every export, no call "
      "shorter than its floor less %.1f ms\n",
      kOverheadShareOfCPeer, kEarlyToleranceMs);
  if (missed.empty()) {
    std::printf("all targets met\n");
  } else {
    std::printf("missed (%zu):\n", missed.size());
    for (const std::string& m : missed) std::printf("  %s\n", m.c_str());
  }
}

}  // namespace pelcor::bench
