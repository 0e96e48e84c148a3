// `pelcor doctor`'s checks of a port that is a serial device server
// (doctor_network.cpp), which the platform's checks hand over to.
#ifndef PELCOR_TOOLS_DOCTOR_DOCTOR_NETWORK_H
#define PELCOR_TOOLS_DOCTOR_DOCTOR_NETWORK_H

#include <memory>
#include <string>

#include "tools/doctor/doctor_checks.h"

namespace pelcor::cli {

std::unique_ptr<PortChecks> NetworkPortChecks(int port,
                                              const std::string& path);

}  // namespace pelcor::cli

#endif
