// What points a host at the simulated device on a pseudo-terminal: the
// variables that `pelcor sim -- COMMAND` sets for its command, and the
// export lines that `pelcor sim` prints for a host in another shell. POSIX
// only.
#ifndef PELCOR_TOOLS_SIM_HOST_LINES_H
#define PELCOR_TOOLS_SIM_HOST_LINES_H

#include "sim/pty_device.h"
#include "tools/sim/child_command.h"

namespace pelcor::cli {

// PELCOR_COMn (`port`) for the terminal, and, where the line library is
// built, PELCOR_SIM_LINES and LD_PRELOAD for its simulated line.
ChildCommand::Variables HostVariables(int port, const sim::PtyDevice& device);

// Prints the same as export lines; `lines` names the modem lines that
// matter.
void PrintHostLines(int port, const sim::PtyDevice& device, const char* lines);

}  // namespace pelcor::cli

#endif
