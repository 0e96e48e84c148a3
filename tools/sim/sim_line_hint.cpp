// Whether this process sees a pseudo-terminal's simulated line
// (sim_line_hint.h).
#include "tools/sim/sim_line_hint.h"

#include <sys/stat.h>

#include <cstdlib>

#include "sim/line/line_folder.h"
#include "sim/line/line_state.h"
#include "tools/ports/linux_holders.h"
#include "tools/sim/line_preload.h"

namespace pelcor::cli {

SimLineCheck CheckSimLine(const std::string& path) {
  // Any early return leaves `pty` false, which means stat failed, the path is not a character
  // device, or its device number is not a pseudo-terminal's.
  SimLineCheck check;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) ||
      !IsPseudoTerminal(st.st_rdev)) {
    return check;
  }
  check.pty = true;
  check.loaded = LineLibraryLoaded();
  const char* listed = std::getenv(PELCOR_LINE_ENV);
  if (listed != nullptr && *listed != '\0') {
    // `listed` is true only when a line for this device number is found among the lines this
    // process's variable names.
    if (const auto line = sim::FindLine(listed, st.st_rdev)) {
      check.listed = true;
      check.served_by = line->pid;
    }
  }
  // When this process lists no such line, the user's shared folder is searched instead. That still
  // finds the sim serving the device, which the hint then names.
  if (!check.listed) {
    if (const auto line = sim::FindLine(sim::LineFolder(), st.st_rdev)) {
      check.served_by = line->pid;
    }
  }
  return check;
}

std::string SimLineExports() {
  const std::string library = LineLibraryPath();
  // With no library, "" is returned, and callers then print or suggest no export line.
  if (library.empty()) return "";
  return "export " + std::string(PELCOR_LINE_ENV) + "=" + sim::LineFolder() +
         " LD_PRELOAD=" + library;
}

std::string MissingLineHint(const std::string& path) {
  const SimLineCheck c = CheckSimLine(path);
  // No hint for a path that is not a pseudo-terminal, or when the library is loaded and the line
  // is listed.
  if (!c.pty || (c.loaded && c.listed)) return "";
  const std::string run =
      "Run the host as `pelcor sim -- COMMAND` (a shell: `pelcor sim -- "
      "bash`), which starts a simulated device and gives COMMAND its line";
  // A served_by of 0 is taken to mean that neither search found a line for this device.
  if (c.served_by == 0) {
    return path +
           " is a pseudo-terminal, which has no modem lines: CTS (the "
           "compare output) comes only with `pelcor sim`'s simulated line, "
           "and no running sim serves this one. " +
           run + ".";
  }
  const char* listed = std::getenv(PELCOR_LINE_ENV);
  const bool listing = listed != nullptr && *listed != '\0';
  std::string why;
  // Names the first gap: both variables missing, then the library not loaded, then the line not
  // listed (the variable set but without this device, or not set at all).
  if (!c.loaded && !listing) {
    why = "neither " + std::string(PELCOR_LINE_ENV) + " nor LD_PRELOAD is set";
  } else if (!c.loaded) {
    why = "LD_PRELOAD does not load the line library";
  } else {
    why = listing ? std::string(PELCOR_LINE_ENV) + " lists no line of it"
                  : std::string(PELCOR_LINE_ENV) + " is not set";
  }
  std::string text =
      path + " is the pseudo-terminal of `pelcor sim` (process " +
      std::to_string(c.served_by) +
      "), but this process lacks its simulated line, which carries the "
      "modem lines (CTS: the compare output): " +
      why + ". " + run;
  const std::string exports = SimLineExports();
  // Offers the paste-able export line only when the library exists; otherwise the sentence just
  // ends.
  return text + (exports.empty()
                     ? "."
                     : "; or paste the sim's second export line: " + exports);
}

}  // namespace pelcor::cli
