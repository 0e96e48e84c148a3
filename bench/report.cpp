// The benchmark's table, its targets and its wrong results, on stdout.
#include "bench/report.h"

#include <sys/utsname.h>

#include <cstdio>
#include <map>

#include "bench/targets.h"

namespace pelcor::bench {
namespace {

// Builds one Stats entry for each party, device kind and export that has a sample vector, keyed by
// Key(). The loop walks kCases rather than run.samples, so samples filed under a name outside
// kCases are ignored. A run with no samples, such as a skipped one, adds nothing. The floor is
// picked by the kind's index into floor_ms, and the terminal's own cost comes from TerminalMs for
// that case and kind.
Figures Summarise(const Results& results, const Reference& ref) {
  Figures figures;
  for (const auto& [party, kinds] : results) {
    for (const auto& [kind, run] : kinds) {
      for (const Case& c : kCases) {
        const auto it = run.samples.find(c.name);
        if (it == run.samples.end()) continue;
        // A sample vector that is present but empty still gets an entry, with n == 0, and Find()
        // later treats that entry as absent.
        figures[Key(party, kind, c.name)] =
            Summarise(it->second, c.floor_ms[static_cast<int>(kind)],
                      TerminalMs(c, kind, ref));
      }
    }
  }
  return figures;
}

// The terminal figures come from ref in microseconds. Only the bare Ping's overhead is divided by
// 1e3, so it prints in ms after the fixed 12 ms: 250 us prints as "12 ms +0.250 ms".
void PrintHeading(const Reference& ref, const Setting& s) {
  const Options& o = s.options;
  std::printf(
      "\nPelcor benchmark: %d samples per export and device in %d rounds "
      "(each after %d warm-up calls), simulated device on %s\n"
      "%s, load average %.2f before, %.2f after\n",
      o.samples, o.rounds, o.warmup, s.terminal.c_str(), MachineName().c_str(),
      s.load_before, s.load_after);
  std::printf(
      "floor = what the timeouts force on a pseudo-terminal (no line rate: "
      "replies come at once, writes never wait); over = median - floor;\n"
      "own = over less the terminal's own costs, measured on it bare: the "
      "device's round trip for an answer (%.0f us after a drain, %.0f us\n"
      "otherwise), and for each timeout that runs out how late a 12 ms "
      "poll() returns on this machine (%.0f us; ppoll() %.0f us, %.0f us\n"
      "with a timer slack of 1 ns). "
      "A bare Ping in system calls alone (purge, poll 12 ms, write, poll, "
      "read) takes 12 ms %+.3f ms and %.0f us of CPU.\n"
      "cpu us = CPU time of the calling thread in the median call (the "
      "device runs on another thread); vs C = over / the C peer's over, where "
      "a timed wait runs out.\n\n",
      ref.idle_trip_us, ref.busy_trip_us, ref.poll_late_us, ref.ppoll_late_us,
      ref.low_slack_ppoll_late_us, ref.bare_ping_over_us / 1e3,
      ref.bare_ping_cpu_us);
}

void PrintTable(const Results& results, const Figures& figures) {
  // The headers are padded to the width of the data fields below them. The library group is 45
  // characters plus its padding, and each peer group is 17, to match " %+8.3f %8.1f".
  std::printf("%-19s %-9s %5s | %-45s | %-17s | %-17s | %-17s\n", "", "", "",
              kParties[kLibrary], kParties[kPyserial], kParties[kWine],
              kParties[kCPeer]);
  std::printf(
      "%-19s %-9s %5s | %7s %7s %7s %7s %7s %5s | %8s %8s | %8s %8s | %8s "
      "%8s\n",
      "export", "device", "floor", "median", "p95", "over", "own", "cpu us",
      "vs C", "over", "cpu us", "over", "cpu us", "over", "cpu us");
  std::printf(
      "%-19s %-9s %5s | %7s %7s %7s %7s %7s %5s | %8s %8s | %8s %8s | %8s "
      "%8s\n",
      "", "", "ms", "ms", "ms", "ms", "ms", "", "", "ms", "", "ms", "", "ms",
      "");
  for (Kind kind : kKinds) {
    for (const Case& c : kCases) {
      const double floor = c.floor_ms[static_cast<int>(kind)];
      std::printf("%-19s %-9s %5.1f |", c.name, KindName(kind), floor);
      // Find() returns null both for a missing key and for a key with zero samples, so a null here
      // means there is nothing to print.
      const Stats* lib = Find(figures, Key(kParties[kLibrary], kind, c.name));
      const Stats* c_peer = Find(figures, Key(kParties[kCPeer], kind, c.name));
      if (lib) {
        char versus[16] = "";
        // The ratio is filled in only where a timed wait runs out and the C peer has figures;
        // otherwise the column stays blank. For example, a library overhead of 0.34 ms against the
        // C peer's 0.40 ms prints as " 0.85".
        if (WaitRunsOut(c, kind) && c_peer) {
          std::snprintf(versus, sizeof versus, "%5.2f",
                        lib->overhead_ms / c_peer->overhead_ms);
        }
        std::printf(" %7.3f %7.3f %+7.3f %+7.3f %7.1f %5s |", lib->median_ms,
                    lib->p95_ms, lib->overhead_ms, lib->own_ms,
                    lib->cpu_median_us, versus);
      } else {
        std::printf(" %-45s |", "no samples");
      }
      // This relies on the Party enum order: the library is first, and every party from kPyserial
      // up to kPartyCount is a peer with the narrow two-figure column.
      for (int p = kPyserial; p < kPartyCount; ++p) {
        const Stats* peer = Find(figures, Key(kParties[p], kind, c.name));
        // at() requires results to hold a run for every peer and every kind; if one is missing it
        // throws std::out_of_range.
        const auto& run = results.at(kParties[p]).at(kind);
        if (peer) {
          std::printf(" %+8.3f %8.1f", peer->overhead_ms, peer->cpu_median_us);
        } else {
          // A skip reason is cut to 17 characters so that the column stays aligned.
          std::printf(" %-17.17s",
                      run.skipped.empty() ? "no samples" : run.skipped.c_str());
        }
        // The separator goes between peer groups, and the row ends after the last party.
        std::printf(p + 1 < kPartyCount ? " |" : "\n");
      }
    }
  }
}

// Lists the wrong results; true when one party's exchange looks broken. A
// stray wrong result is an answer that came after its timeout on a busy
// machine; most of an export's calls wrong is an exchange that is broken.
bool PrintWrongResults(const Results& results, const Options& o) {
  bool broken = false;
  for (const auto& [party, kinds] : results) {
    for (const auto& [kind, run] : kinds) {
      std::map<std::string, int> per_export;
      for (const std::string& w : run.wrong) {
        std::printf("wrong result, %s (%s): %s\n", party.c_str(),
                    KindName(kind), w.c_str());
        // Wrong results are grouped by their first word, which is taken as the export's name. A
        // text with no space counts as a whole, because find() returns npos and substr then takes
        // everything.
        ++per_export[w.substr(0, w.find(' '))];
      }
      for (const auto& [name, count] : per_export) {
        // Broken means more than half of o.samples: with 100 samples, 51 wrong is broken and 50 is
        // not. The printed total also counts the warm-up calls, so 100 samples and 3 rounds of 5
        // warm-ups show "of 115".
        if (2 * count > o.samples) {
          std::printf("BROKEN: %s (%s) %s wrong in %d of %d calls\n",
                      party.c_str(), KindName(kind), name.c_str(), count,
                      o.samples + o.rounds * o.warmup);
          broken = true;
        }
      }
    }
  }
  return broken;
}

}  // namespace

std::string MachineName() {
  // The struct is zero-initialised, so if uname fails the fields are empty strings and the name
  // becomes just the two separating spaces.
  utsname u{};
  uname(&u);
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

int Report(const Results& results, const Reference& ref,
           const Setting& setting) {
  // The figures are computed once and shared by the table, the targets and the JSON, so all three
  // report the same numbers.
  const Figures figures = Summarise(results, ref);
  PrintHeading(ref, setting);
  PrintTable(results, figures);
  const std::vector<std::string> missed = MissedTargets(figures, results);
  PrintTargets(missed);
  // Wrong results are printed before the JSON is attempted, so they still appear when the file
  // cannot be written.
  const bool broken = PrintWrongResults(results, setting.options);
  const std::string& json = setting.options.json;
  // A JSON write failure returns 1 before the "written to" line; when the write succeeds, only a
  // broken exchange makes the status 1.
  if (!WriteJson(json, results, figures, ref, setting, missed)) {
    std::fprintf(stderr, "cannot write %s\n", json.c_str());
    return 1;
  }
  std::printf("figures written to %s\n", json.c_str());
  return broken ? 1 : 0;
}

}  // namespace pelcor::bench
