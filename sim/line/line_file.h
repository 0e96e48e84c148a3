// The device's end of a simulated serial line (line_state.h): the shared
// file that the host's preloaded line library fills in, the datagram socket
// that wakes the device, and the host's log of writes and settings.
//
// The file lives in this user's folder of lines (line_folder.h), locked for
// the object's life. A host process that does not preload the line library
// never writes the log; its pseudo-terminal then works as a plain one.
#ifndef PELCOR_SIM_LINE_LINE_FILE_H
#define PELCOR_SIM_LINE_LINE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim/line/line_state.h"

namespace pelcor::sim {

class LineFile {
 public:
  // Makes the shared file and the socket for the terminal at `slave_path`,
  // in this user's folder of lines, after removing from it what devices
  // that are gone left there. Throws std::system_error when they cannot be
  // made.
  explicit LineFile(const std::string& slave_path);
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  // The shared file: what a host lists in PELCOR_SIM_LINES (or the folder
  // it is in, LineFolder()).
  const std::string& path() const { return path_; }
  // Readable when the host has logged something.
  int wake_fd() const { return socket_; }
  void ClearWakes();

  // The entries the host logged since the last call, in order.
  std::vector<PelcorLineEntry> Take();
  // The device's modem lines: PELCOR_LINE_CTS and the others.
  void SetDeviceLines(std::uint32_t lines);

 private:
  void Close();

  std::string made_path_;  // the file's name until it is complete
  std::string path_, socket_path_;
  int lock_ = -1;  // the shared file, locked while the device runs
  int socket_ = -1;
  PelcorLineState* state_ = nullptr;
};

}  // namespace pelcor::sim

#endif
