// Medians, percentiles and overheads of the samples.
#include "bench/stats.h"

#include <algorithm>
#include <cmath>

namespace pelcor::bench {

double MedianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // An odd count takes the middle value, and an even count takes the mean of the two middle
  // values: {1, 2, 3, 4} gives 2.5.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Stats Summarise(const std::vector<Sample>& samples, double floor_ms,
                double terminal_ms) {
  Stats s;
  s.n = samples.size();
  // With no samples, every figure stays 0, and Find() treats n == 0 as having no figures.
  if (s.n == 0) return s;
  std::vector<double> wall, cpu;
  double cpu_total = 0;
  for (const Sample& x : samples) {
    wall.push_back(x.wall_ns / 1e6);
    cpu.push_back(x.cpu_ns / 1e3);
    cpu_total += x.cpu_ns / 1e3;
  }
  s.cpu_median_us = MedianOf(cpu);
  std::sort(wall.begin(), wall.end());
  s.median_ms = MedianOf(wall);
  // This is the nearest-rank method: rank is ceil(0.95 n), counted from 1. With 10 samples the
  // rank is 10, which is the maximum; with 1 sample the rank is 1.
  const std::size_t rank =
      static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(s.n)));
  s.p95_ms = wall[std::max<std::size_t>(rank, 1) - 1];
  s.min_ms = wall.front();
  s.max_ms = wall.back();
  // The overhead is negative when the median falls below the floor.
  s.overhead_ms = s.median_ms - floor_ms;
  s.own_ms = s.overhead_ms - terminal_ms;
  s.cpu_us = cpu_total / static_cast<double>(s.n);
  return s;
}

std::string Key(const std::string& party, Kind kind, const std::string& name) {
  return party + "/" + KindName(kind) + "/" + name;
}

const Stats* Find(const Figures& m, const std::string& k) {
  const auto it = m.find(k);
  return it == m.end() || it->second.n == 0 ? nullptr : &it->second;
}

}  // namespace pelcor::bench
