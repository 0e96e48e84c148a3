// The checks of `pelcor selftest` on a port with a loopback plug, each
// reporting its line as `pelcor doctor` does (ok, !!, --) and counted for
// the summary: the bytes at each of the device's speeds
// (byte_checks.cpp), CTS and DSR following RTS and DTR (modem_checks.cpp),
// and the PC side's latency against the library's reply windows
// (latency_check.cpp).
#ifndef PELCOR_TOOLS_SELFTEST_PLUG_CHECKS_H
#define PELCOR_TOOLS_SELFTEST_PLUG_CHECKS_H

#include <cstdint>
#include <string>

#include "tools/doctor/doctor_checks.h"
#include "tools/selftest/plug_port.h"

namespace pelcor::cli {

// The checks' lines, counted by their marks.
struct Tally {
  int passed = 0, failed = 0, not_run = 0;
  // Reports the line; a line of checks not run may stand for `checks`.
  void Add(Mark mark, const std::string& text, int checks = 1);
};

// Every byte value out and back at each of the device's speeds, the opening
// speed first. Gives the fastest speed at which they came back whole (0:
// none), for the latency.
std::int32_t CheckBytes(PlugPort& plug, Tally& tally);
// RTS and DTR each turned on and off with the other held, and CTS and DSR
// following; `port` names COMn in the hint for a port without modem lines.
void CheckModemLines(PlugPort& plug, int port, Tally& tally);
// One-byte round trips at `speed` (0: not measured).
void CheckLatency(PlugPort& plug, std::int32_t speed, Tally& tally);

// The system's words for a code that the serial layer gave.
std::string ErrorText(std::uint32_t code);

}  // namespace pelcor::cli

#endif
