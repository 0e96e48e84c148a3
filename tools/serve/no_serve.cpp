// `pelcor serve` where the build has no libmodbus or libmosquitto (Windows,
// or a Linux build without their development files): the subcommand is
// there to say where it runs instead.
#include "tools/base/command_line.h"
#include "tools/base/console.h"
#include "tools/subcommands.h"

namespace pelcor::cli {

void AddServeCommand(CLI::App& app, int& exit_code) {
  CLI::App* sub = app.add_subcommand(
      "serve", "serve counts over Modbus TCP and MQTT (not in this build)");
  sub->allow_extras();
  sub->callback([&exit_code] {
    Complain(
        "pelcor serve is not in this build: it runs on Linux, built with "
        "libmodbus and libmosquitto (Debian: apt-get install libmodbus-dev "
        "libmosquitto-dev). On Windows, run it on a small Linux machine "
        "beside the device, or beside a serial device server that the "
        "device's port is on (docs/serve.md).");
    exit_code = kExitUsage;
  });
}

}  // namespace pelcor::cli
