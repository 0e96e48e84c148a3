// The benchmark's report: one table of every party's figures with the
// terminal's own costs above it, the library's targets met or missed, the
// results that came out wrong, and the same figures as JSON.
#ifndef PELCOR_BENCH_REPORT_H
#define PELCOR_BENCH_REPORT_H

#include <string>
#include <vector>

#include "bench/options.h"
#include "bench/samples.h"
#include "bench/stats.h"
#include "bench/terminal.h"

namespace pelcor::bench {

// What the run was: its options, the terminal, the load around it.
struct Setting {
  const Options& options;
  std::string terminal;
  double load_before;
  double load_after;
};

// Prints the report and writes the JSON. Returns the exit status: 1 when a
// party's exchange is broken (most of an export's calls wrong) or the JSON
// cannot be written, else 0.
int Report(const Results& results, const Reference& ref,
           const Setting& setting);

// The setting, the floors, every party's figures and the targets missed,
// as JSON in `path`. False when it cannot be written.
bool WriteJson(const std::string& path, const Results& results,
               const Figures& figures, const Reference& ref,
               const Setting& setting, const std::vector<std::string>& missed);

// The machine, as uname gives it: "Linux 6.1.0 x86_64".
std::string MachineName();

}  // namespace pelcor::bench

#endif
