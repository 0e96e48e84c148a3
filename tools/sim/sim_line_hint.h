// Whether this process sees the simulated line of a pseudo-terminal, and
// what to say when it does not: a pseudo-terminal has no modem lines of its
// own, so a host sees CTS (the device's compare output) only through the
// line library (LD_PRELOAD) with the line listed in PELCOR_SIM_LINES, both
// of which `pelcor sim` hands out. POSIX only.
#ifndef PELCOR_TOOLS_SIM_SIM_LINE_HINT_H
#define PELCOR_TOOLS_SIM_SIM_LINE_HINT_H

#include <cstdint>
#include <string>

namespace pelcor::cli {

struct SimLineCheck {
  bool pty = false;             // the path is a pseudo-terminal
  bool loaded = false;          // this process runs with the line library
  bool listed = false;          // PELCOR_SIM_LINES lists a running line for it
  std::uint32_t served_by = 0;  // the `pelcor sim` process that serves it
};
SimLineCheck CheckSimLine(const std::string& path);

// The export line that gives a host every simulated line of this user's
// `pelcor sim` runs: the same for each of them. Empty without the line
// library.
std::string SimLineExports();

// What a process without the simulated line of the pseudo-terminal at
// `path` misses, why, and how to get it; empty when `path` is no
// pseudo-terminal or this process has its line.
std::string MissingLineHint(const std::string& path);

}  // namespace pelcor::cli

#endif
