// What points a host at the simulated device (host_lines.h).
#include "tools/sim/host_lines.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/line/line_folder.h"
#include "sim/line/line_state.h"
#include "tools/sim/line_preload.h"
#include "tools/sim/sim_line_hint.h"

namespace pelcor::cli {

// The variables that point a host's COMn at the terminal, and give it the
// line's modem lines and line rate: LD_PRELOAD after what is preloaded
// already (a sanitizer's runtime must stay first), and the folder of every
// line this user's sims publish after the lines listed already.
ChildCommand::Variables HostVariables(int port, const sim::PtyDevice& device) {
  ChildCommand::Variables set = {
      {"PELCOR_COM" + std::to_string(port), device.slave_path()}};
  const std::string library = LineLibraryPath();
  if (library.empty() || device.line_path().empty()) return set;
  const auto after = [](const char* name, const std::string& item) {
    const char* before = std::getenv(name);
    const std::string list = before != nullptr ? before : "";
    if (list.empty()) return item;
    if ((":" + list + ":").find(":" + item + ":") != std::string::npos) {
      return list;
    }
    return list + ":" + item;
  };
  set.emplace_back(PELCOR_LINE_ENV, after(PELCOR_LINE_ENV, sim::LineFolder()));
  set.emplace_back("LD_PRELOAD", after("LD_PRELOAD", library));
  return set;
}

// The lines that point a host's COMn at the terminal, and give it the
// line's modem lines (`lines` says which matter) and line rate. The second
// is the same for every sim, so pasting another's keeps this one's line.
void PrintHostLines(int port, const sim::PtyDevice& device, const char* lines) {
  std::printf(
      "Point the library's COM%d at it (in the shell that runs the "
      "host):\n",
      port);
  std::printf("  export PELCOR_COM%d=%s\n", port, device.slave_path().c_str());
  const std::string exports = SimLineExports();
  if (!exports.empty() && !device.line_path().empty()) {
    std::printf(
        "and give the host the line's modem lines (%s) and line rate (the "
        "same line for every sim; or run the host as `pelcor sim -- "
        "COMMAND` instead):\n",
        lines);
    std::printf("  %s\n", exports.c_str());
  }
}

}  // namespace pelcor::cli
