// `pelcor sim` and `pelcor demo` on Windows: there are no pseudo-terminals
// here for the simulated device, so the two add nothing to the command
// line; they run on Linux.
#include "tools/subcommands.h"

namespace pelcor::cli {

void AddSimCommand(CLI::App&, int&) {}
void AddDemoCommand(CLI::App&, int&) {}

}  // namespace pelcor::cli
