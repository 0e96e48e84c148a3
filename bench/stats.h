// The figures of one export for one party and kind of device, from its
// samples: median and 95th percentile of the wall time, the overhead above
// the floor, and the CPU time per call.
#ifndef PELCOR_BENCH_STATS_H
#define PELCOR_BENCH_STATS_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "bench/cases.h"
#include "bench/samples.h"

namespace pelcor::bench {

struct Stats {
  std::size_t n = 0;
  double median_ms = 0, p95_ms = 0, min_ms = 0, max_ms = 0;
  double overhead_ms = 0;
  // The overhead less what the terminal itself costs: the lateness of each
  // timed wait that runs out, and the device's round trip for an answer.
  double own_ms = 0;
  double cpu_us = 0;  // CPU time per call, over the whole batch
  double cpu_median_us = 0;
};

// The median (the mean of the middle two for an even count); 0 for none.
double MedianOf(std::vector<double> v);

// The median and the nearest-rank 95th percentile, against `floor_ms`, and
// the overhead less `terminal_ms`.
Stats Summarise(const std::vector<Sample>& samples, double floor_ms,
                double terminal_ms);

// Every party's figures, by Key(party, kind, export).
using Figures = std::map<std::string, Stats>;
std::string Key(const std::string& party, Kind kind, const std::string& name);
// The figures under `k`, or null when there are none.
const Stats* Find(const Figures& m, const std::string& k);

}  // namespace pelcor::bench

#endif
