// `pelcor doctor`: why a port does not work, one check a line.
#include "cli.h"

namespace pelcor::cli {

void AddDoctorCommand(CLI::App&, int&) {}

}  // namespace pelcor::cli
