// The port under test through the library's serial layer (plug_port.h).
#include "tools/selftest/plug_port.h"

#include <algorithm>

#include "base/line_facts.h"
#include "platform/serial.h"

namespace pelcor::cli {

namespace {

// Win32's DTR_CONTROL_ENABLE and RTS_CONTROL_ENABLE: the line held on.
constexpr os::DWORD kDtrControlEnable = 1;
constexpr os::DWORD kRtsControlEnable = 1;
constexpr os::DWORD kPurgeTxClear = 0x0004;  // PURGE_TXCLEAR

// Clamps a timeout to 1 through 0x7FFFFFFF ms, so 0 or -5 becomes 1 and 3'000'000'000 becomes
// 0x7FFFFFFF; a total timeout of 0 would mean no timeout at all to Win32.
os::DWORD Whole(std::int64_t ms) {
  return static_cast<os::DWORD>(std::clamp<std::int64_t>(ms, 1, 0x7FFFFFFF));
}

}  // namespace

PlugPort::~PlugPort() {
  // A port that Open never opened has nothing to drop or close.
  if (handle_ == os::INVALID_HANDLE_VALUE) return;
  SetLines(false, false);
  os::CloseHandle(handle_);
}

bool PlugPort::Failed() {
  // Keeps the system's code and gives false, so a call can end with `return Failed()` or `ok ||
  // Failed()`.
  error_ = os::GetLastError();
  return false;
}

bool PlugPort::Open(int port) {
  char name[] = "COM?";
  // One digit after "COM": port 3 gives '0' + 3, so "COM3".
  name[3] = static_cast<char>('0' + port);
  handle_ = os::CreateFileA(name, os::GENERIC_READ | os::GENERIC_WRITE, 0,
                            nullptr, os::OPEN_EXISTING, 0, os::HANDLE{0});
  if (handle_ == os::INVALID_HANDLE_VALUE) return Failed();
  // The library's record, field for field (link/port_table.cpp).
  settings_ = os::DCB{};
  settings_.BaudRate = PELCOR_OPENING_SPEED;
  settings_.ByteSize = 8;
  settings_.Parity = os::NOPARITY;
  settings_.StopBits = os::ONESTOPBIT;
  settings_.fDtrControl = os::DTR_CONTROL_DISABLE;
  settings_.fRtsControl = os::RTS_CONTROL_DISABLE;
  if (!os::SetCommState(handle_, &settings_)) return Failed();
  return true;
}

bool PlugPort::SetSpeed(std::int32_t speed) {
  os::DCB asked = settings_;
  asked.BaudRate = static_cast<os::DWORD>(speed);
  // The copy is kept only once the port takes it, so a refused speed leaves settings_ as the port
  // still has it.
  if (!os::SetCommState(handle_, &asked)) return Failed();
  settings_ = asked;
  return true;
}

bool PlugPort::SetLines(bool rts, bool dtr) {
  // Starts from settings_, so turning a line keeps the speed that SetSpeed set.
  os::DCB asked = settings_;
  asked.fRtsControl = rts ? kRtsControlEnable : os::RTS_CONTROL_DISABLE;
  asked.fDtrControl = dtr ? kDtrControlEnable : os::DTR_CONTROL_DISABLE;
  if (!os::SetCommState(handle_, &asked)) return Failed();
  settings_ = asked;
  return true;
}

bool PlugPort::ModemStatus(os::DWORD* status) {
  return os::GetCommModemStatus(handle_, status) || Failed();
}

bool PlugPort::Purge() {
  return os::PurgeComm(handle_, os::PURGE_RXCLEAR | kPurgeTxClear) || Failed();
}

bool PlugPort::SetTimeouts(std::int64_t read_ms, std::int64_t write_ms) {
  // A read ends with all its bytes or at its total timeout, as a write.
  os::COMMTIMEOUTS t{};
  t.ReadTotalTimeoutConstant = Whole(read_ms);
  t.WriteTotalTimeoutConstant = Whole(write_ms);
  return os::SetCommTimeouts(handle_, &t) || Failed();
}

bool PlugPort::Write(const std::uint8_t* bytes, std::size_t n,
                     std::int64_t ms) {
  // Each call sets its own timeouts, since Read and Write may ask for different ones.
  if (!SetTimeouts(ms, ms)) return false;
  os::DWORD written = 0;
  if (!os::WriteFile(handle_, bytes, static_cast<os::DWORD>(n), &written,
                     nullptr)) {
    return Failed();
  }
  // WriteFile succeeded, so a short count is a timeout, and ErrorText reads code 0 as "it timed
  // out".
  error_ = 0;  // a write that the timeout cut short
  return written == n;
}

bool PlugPort::Read(std::uint8_t* bytes, std::size_t n, std::int64_t ms,
                    std::size_t* got) {
  *got = 0;
  if (!SetTimeouts(ms, ms)) return false;
  os::DWORD read = 0;
  const bool ok =
      os::ReadFile(handle_, bytes, static_cast<os::DWORD>(n), &read, nullptr);
  *got = read;
  return ok || Failed();
}

}  // namespace pelcor::cli
