// Preloading the simulated line's library (line_preload.h).
#include "tools/sim/line_preload.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/line/line_state.h"

namespace pelcor::cli {

// Returns the compiled-in library path only while it is readable. It returns "" when the macro is
// undefined or the file cannot be read, and every caller takes "" to mean there is no line
// library.
std::string LineLibraryPath() {
#ifdef PELCOR_SIMLINE_LIBRARY
  const std::string path = PELCOR_SIMLINE_LIBRARY;
  if (::access(path.c_str(), R_OK) == 0) return path;
#endif
  return "";
}

bool LineLibraryLoaded() {
  // Reads this process's whole memory map as text. Any mapping whose path contains the library's
  // name counts as loaded.
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)),
                         std::istreambuf_iterator<char>());
  return text.find("libpelcor_simline") != std::string::npos;
}

void PreloadLineLibrary() {
  const std::string library = LineLibraryPath();
  // No restart without a library to add, or when it is already mapped.
  if (library.empty() || LineLibraryLoaded()) return;
  // Once only: a second start that still lacks it goes on without.
  if (std::getenv("PELCOR_SIM_REEXEC") != nullptr) return;
  // Rebuilds this program's arguments from the NUL-separated words of its command line. If nothing
  // can be read, it returns without a restart.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> words;
  for (std::string word; std::getline(cmdline, word, '\0');) {
    words.push_back(word);
  }
  if (words.empty()) return;
  std::vector<char*> argv;
  // The argv pointers point into `words`, which must stay alive until execv.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The variables are set in this process before execv, so the new image inherits them. If execv
  // fails, they stay set here and the function returns.
  const char* before = std::getenv("LD_PRELOAD");
  // After what is preloaded already (a sanitizer's runtime must stay first).
  const std::string preload = before != nullptr && *before != '\0'
                                  ? std::string(before) + ":" + library
                                  : library;
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  ::setenv("PELCOR_SIM_REEXEC", "1", 1);
  ::execv("/proc/self/exe", argv.data());
}

void ListLine(const std::string& line_path) {
  // An empty path leaves the variable untouched. Otherwise the path is appended after a colon, or
  // it becomes the whole value when the variable is unset or empty.
  if (line_path.empty()) return;
  const char* before = std::getenv(PELCOR_LINE_ENV);
  const std::string lines = before != nullptr && *before != '\0'
                                ? std::string(before) + ":" + line_path
                                : line_path;
  ::setenv(PELCOR_LINE_ENV, lines.c_str(), 1);
}

}  // namespace pelcor::cli
