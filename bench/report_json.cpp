// The benchmark's figures as JSON: the setting, the terminal's own costs,
// the targets, every export's floor, and every party's figures.
#include <cstdio>

#include "bench/report.h"
#include "bench/targets.h"

namespace pelcor::bench {
namespace {

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", ch);
      out += esc;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Writes the members of one party's object, one per kind. The caller writes the party's key and
// its braces around these members. Every member after the first is preceded by ",\n".
void WriteParty(std::FILE* f, const char* party, const Results& results,
                const Figures& figures) {
  bool first_kind = true;
  for (Kind kind : kKinds) {
    // at() requires a run for this party and every kind; if one is missing it throws
    // std::out_of_range.
    const Run& run = results.at(party).at(kind);
    std::fprintf(f, "%s      \"%s\": {", first_kind ? "" : ",\n",
                 KindName(kind));
    first_kind = false;
    // A skipped run gets only its reason. It has no cpu_clock, wrong count or exports.
    if (!run.skipped.empty()) {
      std::fprintf(f, "\"skipped\": %s}", JsonString(run.skipped).c_str());
      continue;
    }
    std::fprintf(f, "\"cpu_clock\": %s, \"wrong\": %zu, \"exports\": {",
                 JsonString(run.cpu_clock).c_str(), run.wrong.size());
    bool first = true;
    for (const Case& c : kCases) {
      const Stats* s = Find(figures, Key(party, kind, c.name));
      // Exports without figures, or with zero samples, are left out, so "exports" lists only the
      // exports that were measured.
      if (!s) continue;
      std::fprintf(f,
                   "%s\n        \"%s\": {\"n\": %zu, \"median_ms\": %.4f, "
                   "\"p95_ms\": %.4f, \"min_ms\": %.4f, \"max_ms\": %.4f, "
                   "\"overhead_ms\": %.4f, \"own_ms\": %.4f, "
                   "\"cpu_us\": %.2f, \"cpu_median_us\": %.2f}",
                   first ? "" : ",", c.name, s->n, s->median_ms, s->p95_ms,
                   s->min_ms, s->max_ms, s->overhead_ms, s->own_ms, s->cpu_us,
                   s->cpu_median_us);
      first = false;
    }
    // Closes the "exports" object, then this kind's object.
    std::fprintf(f, "}}");
  }
}

}  // namespace

// The JSON is written by hand with fprintf in a fixed order: the setting, the terminal figures,
// the targets, the exports' floors, the parties, then the targets missed. It returns false if the
// file cannot be opened, and otherwise reports whether fclose succeeded, which is where buffered
// write errors show up.
bool WriteJson(const std::string& path, const Results& results,
               const Figures& figures, const Reference& ref,
               const Setting& setting, const std::vector<std::string>& missed) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const Options& o = setting.options;
  std::fprintf(f,
               "{\n  \"samples\": %d,\n  \"rounds\": %d,\n  \"warmup\": "
               "%d,\n  \"load_average\": [%.2f, %.2f],\n",
               o.samples, o.rounds, o.warmup, setting.load_before,
               setting.load_after);
  std::fprintf(f, "  \"machine\": %s,\n", JsonString(MachineName()).c_str());
  std::fprintf(f,
               "  \"terminal\": {\"device_round_trip_after_drain_us\": %.1f, "
               "\"device_round_trip_us\": %.1f, \"poll_12ms_late_us\": %.1f, "
               "\"ppoll_12ms_late_us\": %.1f, "
               "\"ppoll_12ms_timer_slack_1ns_late_us\": %.1f, "
               "\"bare_ping_overhead_us\": %.1f, \"bare_ping_cpu_us\": "
               "%.1f},\n",
               ref.idle_trip_us, ref.busy_trip_us, ref.poll_late_us,
               ref.ppoll_late_us, ref.low_slack_ppoll_late_us,
               ref.bare_ping_over_us, ref.bare_ping_cpu_us);
  std::fprintf(f, "  \"targets\": {\"overhead_at_most_c_peer_times\": %.2f, ",
               kOverheadShareOfCPeer);
  std::fprintf(f,
               "\"cpu_at_most_c_peer\": true, \"no_call_below_floor_less_ms\": "
               "%.1f, \"judged_against_c_peer\": {",
               kEarlyToleranceMs);
  for (Kind kind : kKinds) {
    // Comparing against kKinds[0] decides whether a comma separator goes before this kind's array.
    std::fprintf(f, "%s\"%s\": [", kind == kKinds[0] ? "" : ", ",
                 KindName(kind));
    bool first = true;
    for (const Case& c : kCases) {
      // Only exports where a timed wait runs out for this kind are listed. This is the same rule
      // that decides the "vs C" column and the C-peer comparisons.
      if (!WaitRunsOut(c, kind)) continue;
      std::fprintf(f, "%s\"%s\"", first ? "" : ", ", c.name);
      first = false;
    }
    std::fprintf(f, "]");
  }
  std::fprintf(f, "}},\n  \"exports\": [\n");
  for (std::size_t i = 0; i < kCaseCount; ++i) {
    const Case& c = kCases[i];
    // The 9600-baud extra is (bytes_out + bytes_back) * kByteMs9600, and it is computed only for
    // exports that get bytes back; the rest get 0. For example, 4 bytes out and 2 back give 6 *
    // kByteMs9600.
    std::fprintf(f,
                 "    {\"name\": \"%s\", \"pattern\": \"%s\", \"floor_ms\": "
                 "{\"answering\": %.3f, \"silent\": %.3f}, \"floor_reason\": "
                 "%s, \"bytes_out\": %d, \"bytes_back\": %d, "
                 "\"line_9600_extra_ms\": %.3f}%s\n",
                 c.name, c.pattern, c.floor_ms[0], c.floor_ms[1],
                 JsonString(c.floor_reason).c_str(), c.bytes_out, c.bytes_back,
                 c.bytes_back ? (c.bytes_out + c.bytes_back) * kByteMs9600 : 0,
                 i + 1 < kCaseCount ? "," : "");
  }
  std::fprintf(f, "  ],\n  \"parties\": {\n");
  // Parties are written in the order of the table's columns. Each party's name is escaped with
  // JsonString and used as the key.
  for (int p = 0; p < kPartyCount; ++p) {
    std::fprintf(f, "%s    %s: {\n", p == 0 ? "" : ",\n",
                 JsonString(kParties[p]).c_str());
    WriteParty(f, kParties[p], results, figures);
    std::fprintf(f, "\n    }");
  }
  std::fprintf(f, "\n  },\n  \"missed\": [");
  for (std::size_t i = 0; i < missed.size(); ++i) {
    std::fprintf(f, "%s\n    %s", i ? "," : "", JsonString(missed[i]).c_str());
  }
  // The closing bracket goes on its own line only after entries were written, so an empty list
  // prints as "[]".
  std::fprintf(f, "%s]\n}\n", missed.empty() ? "" : "\n  ");
  return std::fclose(f) == 0;
}

}  // namespace pelcor::bench
