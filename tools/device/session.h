// A device subcommand's session: the port options every device subcommand
// takes, and the port opened at the device's speed with a ping first, the
// work, then the port closed. A port that another program holds open is
// refused before it is opened, unless --force.
#ifndef PELCOR_TOOLS_DEVICE_SESSION_H
#define PELCOR_TOOLS_DEVICE_SESSION_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "tools/device/device_values.h"

namespace pelcor::cli {

// What every device subcommand takes.
struct PortOptions {
  int port = 1;
  std::string speed = std::to_string(kOpeningSpeed);
  bool no_ping = false;
  bool force = false;  // open a port that another program holds, too
};
void AddPortOptions(CLI::App* sub, PortOptions& o, bool ping_check);
// --force, as each command that opens a port takes it.
void AddForceOption(CLI::App* sub, bool& force);

// Opens the port at the device's speed and checks that the device answers
// (unless --no-ping), runs `work`, closes the port; the exit status. A port
// that another program holds is not opened (kExitPort) unless o.force.
int OnDevice(const PortOptions& o, const std::function<int()>& work);
// What to check when the device did not answer a ping.
std::string NoAnswer(int port, std::int32_t speed);
// Why COMn, which another program holds (`held`, as OtherHolders says it),
// was not opened, and what to do.
std::string HeldPortRefusal(int port, const std::string& held);

}  // namespace pelcor::cli

#endif
