// The folder where simulated lines are published: one per user, shared by
// every device this user runs, so that one PELCOR_SIM_LINES value (the
// folder) serves them all. Each device's state file in it is named
// "<pid>-<random>.line" and stays locked (flock) while the device runs; a
// file that is not locked is a killed device's, never to be used again
// (line_state.h).
//
// Also what a program other than a host needs to know about the lines that
// a PELCOR_SIM_LINES value lists: which of them, if any, serves a given
// terminal (for messages about a terminal without its line).
#ifndef PELCOR_SIM_LINE_LINE_FOLDER_H
#define PELCOR_SIM_LINE_LINE_FOLDER_H

#include <cstdint>
#include <optional>
#include <string>

namespace pelcor::sim {

// This user's folder of lines: $TMPDIR (else /tmp), then
// "pelcor-lines-<uid>". Not made here.
std::string LineFolder();

// Makes this user's folder when it is not there, and removes the files of
// devices that are gone. Throws std::system_error when the folder cannot be
// made, or is not this user's alone (another user could plant lines in it).
std::string MakeLineFolder();

// Whether the device that made the state file at `path` still runs (it holds
// the file's lock).
bool LineIsLive(const std::string& path);

struct ServedLine {
  std::string path;       // the state file
  std::uint32_t pid = 0;  // the device's process
};
// The live line among those that `listed` names (a PELCOR_SIM_LINES value:
// files and folders, colon-separated) whose terminal has the device number
// `rdev`; nothing when none does.
std::optional<ServedLine> FindLine(const std::string& listed,
                                   std::uint64_t rdev);

}  // namespace pelcor::sim

#endif
