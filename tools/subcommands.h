// The pelcor command's groups of subcommands: how each adds itself to the
// command line (main.cpp), and the calls that one group makes of another:
// doctor scans a port as `pelcor scan` does, selftest looks for a device on
// its port as the scan does, and `read --watch` is the live view. The
// device commands, scan, doctor and selftest work on any platform; the
// simulated device and the demo need pseudo-terminals, so elsewhere they
// add nothing.
#ifndef PELCOR_TOOLS_SUBCOMMANDS_H
#define PELCOR_TOOLS_SUBCOMMANDS_H

#include <CLI/CLI.hpp>
#include <string>

#include "tools/device/session.h"

namespace pelcor::cli {

// ping, read, reset, preset, compare, multiplier, index, baud, setup,
// watch-compare (device/device_commands.cpp).
void AddDeviceCommands(CLI::App& app, int& exit_code);
// `scan`: which port has a device, at which speed (device/scan.cpp).
void AddScanCommand(CLI::App& app, int& exit_code);
// Scans COM1 to COM4, or only `only_port` when not 0, and prints what it
// finds; the exit status. Skips a port that another program holds, and
// says so, unless `force`.
int ScanPorts(int only_port, bool force);
// The first of the device's speeds at which a device on `port`, open,
// answers a ping, tried in the scan's order (the opening speed first); 0
// when none answers. The PC side is left at the last speed tried.
std::int32_t FindDeviceSpeed(int port);
// `doctor`: why a port does not work, one check a line (doctor/).
void AddDoctorCommand(CLI::App& app, int& exit_code);
// `selftest`: a port with a loopback plug, through the library's own
// serial layer (selftest/).
void AddSelftestCommand(CLI::App& app, int& exit_code);
// `sim` and `demo`, where the platform has pseudo-terminals (sim/).
void AddSimCommand(CLI::App& app, int& exit_code);
void AddDemoCommand(CLI::App& app, int& exit_code);
// `serve`: the counts over Modbus TCP and MQTT, where the build has
// libmodbus and libmosquitto (serve/); elsewhere it says so.
void AddServeCommand(CLI::App& app, int& exit_code);

// `read --watch`: the count polled and shown live (live/live_view.cpp); and
// `watch-compare`, which takes the interval and the time limit alone.
struct WatchOptions {
  double interval_ms = 100;
  double for_s = 0;      // 0: until Ctrl-C
  std::string csv_path;  // --csv: a row per poll there as well
};
int WatchCount(const PortOptions& o, const WatchOptions& w);
// `watch-compare` (device/watch_compare.cpp).
int WatchCompare(const PortOptions& o, const WatchOptions& w);

}  // namespace pelcor::cli

#endif
