// The device's end of a simulated serial line (line_state.h): the shared
// file that the host's preloaded line library fills in, the datagram socket
// that wakes the device, and the host's log of writes and settings.
//
// A host process that does not preload the line library never writes the
// log; its pseudo-terminal then works as a plain one.
#ifndef PELCOR_SIM_LINE_LINE_FILE_H
#define PELCOR_SIM_LINE_LINE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim/line/line_state.h"

namespace pelcor::sim {

class LineFile {
 public:
  // Makes the shared file and the socket for the terminal at `slave_path`.
  // Throws std::system_error when they cannot be made.
  explicit LineFile(const std::string& slave_path);
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  // The shared file: what a host lists in PELCOR_SIM_LINES.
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

  std::string folder_, path_, socket_path_;
  int socket_ = -1;
  PelcorLineState* state_ = nullptr;
};

}  // namespace pelcor::sim

#endif
