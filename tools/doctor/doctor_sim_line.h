// `pelcor doctor`'s check of a pseudo-terminal: whether this process has
// its simulated line, without which the port has no modem lines and
// PassedCompare fails. POSIX only.
#ifndef PELCOR_TOOLS_DOCTOR_DOCTOR_SIM_LINE_H
#define PELCOR_TOOLS_DOCTOR_DOCTOR_SIM_LINE_H

#include <string>

namespace pelcor::cli {

// Reports a problem for a pseudo-terminal at `path` whose simulated line
// this process lacks; nothing for one with its line, or any other path.
void ReportSimulatedLine(const std::string& path);

}  // namespace pelcor::cli

#endif
