// A device subcommand's session: the port options every device subcommand
// takes, and the port opened at the device's speed with a ping first, the
// work, then the port closed.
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
};
void AddPortOptions(CLI::App* sub, PortOptions& o, bool ping_check);

// Opens the port at the device's speed and checks that the device answers
// (unless --no-ping), runs `work`, closes the port; the exit status.
int OnDevice(const PortOptions& o, const std::function<int()>& work);
// What to check when the device did not answer a ping.
std::string NoAnswer(int port, std::int32_t speed);

}  // namespace pelcor::cli

#endif
