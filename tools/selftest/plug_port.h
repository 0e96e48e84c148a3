// The port that `pelcor selftest` tests, through the library's own serial
// layer (src/platform/serial.h, linked into the command): the calls the
// library makes, on the record it gives every port (8 data bits, no parity,
// one stop bit, no flow control). RTS and DTR are set through that record,
// as Win32's SetCommState sets them, which every backend of the layer
// carries to its port (a terminal's TIOCMBIS/TIOCMBIC, kernel32, RFC 2217's
// SET-CONTROL).
#ifndef PELCOR_TOOLS_SELFTEST_PLUG_PORT_H
#define PELCOR_TOOLS_SELFTEST_PLUG_PORT_H

#include <cstddef>
#include <cstdint>

#include "base/win32_records.h"

namespace pelcor::cli {

// The modem status bit of DSR (Win32's MS_DSR_ON), which the library itself
// never reads.
inline constexpr os::DWORD kMsDsrOn = 0x0020;

class PlugPort {
 public:
  PlugPort() = default;
  // Drops RTS and DTR and closes the port.
  ~PlugPort();
  PlugPort(const PlugPort&) = delete;
  PlugPort& operator=(const PlugPort&) = delete;

  // Each gives false when the layer failed, and error() its code.
  // Opens COMn at the opening speed with RTS and DTR off.
  bool Open(int port);
  bool SetSpeed(std::int32_t speed);
  bool SetLines(bool rts, bool dtr);
  bool ModemStatus(os::DWORD* status);
  // Throws away what waits in both of the port's queues.
  bool Purge();
  // Writes all of `bytes`, for at most `ms` ms.
  bool Write(const std::uint8_t* bytes, std::size_t n, std::int64_t ms);
  // Reads up to `n` bytes, waiting for all of them at most `ms` ms; `*got`
  // says how many came.
  bool Read(std::uint8_t* bytes, std::size_t n, std::int64_t ms,
            std::size_t* got);
  os::DWORD error() const { return error_; }

 private:
  bool Failed();
  bool SetTimeouts(std::int64_t read_ms, std::int64_t write_ms);

  os::HANDLE handle_ = os::INVALID_HANDLE_VALUE;
  os::DCB settings_{};
  os::DWORD error_ = 0;
};

}  // namespace pelcor::cli

#endif
