// pelcor: the library's operations from a shell, as a host of the library
// through its exports. Each group of subcommands adds itself here
// (subcommands.h); the exit statuses are the same for all
// (base/command_line.h).
#include <cstdio>
#include <exception>

#include "tools/base/command_line.h"
#include "tools/subcommands.h"

namespace pelcor::cli {

int Main(int argc, char** argv) {
  CLI::App app{
      "pelcor: drive a position-counter device on COM1 to COM4 through the "
      "Pelcor library, or run a simulated one.",
      "pelcor"};
  app.require_subcommand(1);
  app.footer(
      "Values are decimal or hexadecimal after 0x. Exit status: 0 done, 1 "
      "the device did not answer or a value was refused, 2 a bad command "
      "line, 3 the port would not open.\nOn Linux COM1 to COM4 are the paths "
      "in PELCOR_COM1 to PELCOR_COM4, else /dev/ttyS0 to /dev/ttyS3.");
  int exit_code = kExitOk;
  AddDeviceCommands(app, exit_code);
  AddScanCommand(app, exit_code);
  AddDoctorCommand(app, exit_code);
  AddSelftestCommand(app, exit_code);
  AddSimCommand(app, exit_code);
  AddDemoCommand(app, exit_code);
  AddServeCommand(app, exit_code);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int r = app.exit(e);
    return r == 0 ? kExitOk : kExitUsage;
  }
  return exit_code;
}

}  // namespace pelcor::cli

int main(int argc, char** argv) {
  try {
    return pelcor::cli::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "pelcor: %s\n", e.what());
    return 1;
  }
}
