// Preloading the simulated line's library, for `pelcor sim` and `pelcor
// demo`: where the library is, whether this process has it preloaded, this
// program started again with it, and a device's line listed for it. POSIX
// only.
#ifndef PELCOR_TOOLS_SIM_LINE_PRELOAD_H
#define PELCOR_TOOLS_SIM_LINE_PRELOAD_H

#include <string>

namespace pelcor::cli {

// The line library built beside this program ("" when it was not built).
std::string LineLibraryPath();
// Whether this process runs with the line library preloaded.
bool LineLibraryLoaded();
// Starts this program again with the line library preloaded, when it is
// there and not yet loaded; returns when it cannot (the caller then goes on
// over a plain pseudo-terminal).
void PreloadLineLibrary();
// Adds `line_path` to this process's PELCOR_SIM_LINES.
void ListLine(const std::string& line_path);

}  // namespace pelcor::cli

#endif
