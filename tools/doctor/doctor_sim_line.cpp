// `pelcor doctor`'s check of a pseudo-terminal's simulated line
// (doctor_sim_line.h).
#include "tools/doctor/doctor_sim_line.h"

#include "tools/doctor/doctor_checks.h"
#include "tools/sim/sim_line_hint.h"

namespace pelcor::cli {

void ReportSimulatedLine(const std::string& path) {
  const std::string missing = MissingLineHint(path);
  if (missing.empty()) return;  // no pseudo-terminal, or one with its line
  Report(Mark::kProblem,
         "PassedCompare will fail here with the system's error 25 (ENOTTY): " +
             missing);
}

}  // namespace pelcor::cli
