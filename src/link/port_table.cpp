// Opening, setting up and closing ports, and the PC side's speed
// (port_table.h).
#include "link/port_table.h"

#include "base/module_state.h"
#include "link/line_clear.h"
#include "link/line_timing.h"
#include "link/link_timeouts.h"
#include "platform/serial.h"

namespace pelcor::link {

namespace {

constexpr os::DWORD kFirstEventMask =
    os::EV_TXEMPTY | os::EV_CTS | os::EV_BREAK;
constexpr os::DWORD kLastEventMask = os::EV_CTS;
constexpr os::DWORD kOpeningSpeed = PELCOR_OPENING_SPEED;

bool InRange(std::int32_t port) { return port >= 1 && port <= kPortCount; }

// Every port gets the same record: 9600 bit/s, 8N1, no flow control, DTR and
// RTS held off. Whatever the port held before is not carried over; the
// length and binary fields stay 0 as the device's hosts have always sent.
void BuildLineSettings() {
  LineSettings = os::DCB{};
  LineSettings.BaudRate = kOpeningSpeed;
  LineSettings.ByteSize = 8;
  LineSettings.Parity = os::NOPARITY;
  LineSettings.StopBits = os::ONESTOPBIT;
  LineSettings.fDtrControl = os::DTR_CONTROL_DISABLE;
  LineSettings.fRtsControl = os::RTS_CONTROL_DISABLE;
}

// The port stays open for the host to close, and the host may go on using
// it: a fresh handle's reads may wait for ever (a POSIX descriptor's do, and
// a Win32 port keeps whatever timeouts it had), so the link timeouts go on
// even here, and no later call on the port waits without end.
std::int32_t SetupFailed(std::int32_t port) {
  SetLinkTimeouts(port, kLinkTimeoutMs);
  return kSetupFailed;
}

}  // namespace

bool PortIsOpen(std::int32_t port) {
  return InRange(port) && PortOpen[port - 1];
}

std::int32_t InitComm(std::int32_t port) {
  // A port this library already holds is not opened twice: not every
  // platform refuses a second exclusive open, and a second handle would
  // replace the first in the slot and leak it.
  if (!InRange(port) || PortOpen[port - 1]) return kNotOpened;

  DeviceNameTemplate[3] = static_cast<char>('0' + port);
  const os::HANDLE h =
      os::CreateFileA(DeviceNameTemplate, os::GENERIC_READ | os::GENERIC_WRITE,
                      0, nullptr, os::OPEN_EXISTING, 0, os::HANDLE{0});
  if (h == os::INVALID_HANDLE_VALUE) return kNotOpened;

  // From here the port is the host's to close, whatever the result. Its
  // speed is known once it has taken the settings.
  PortTable[port - 1] = h;
  PortOpen[port - 1] = true;
  PortSpeed[port - 1] = 0;

  if (!os::GetCommState(h, &LineSettings)) return SetupFailed(port);
  BuildLineSettings();
  if (!os::SetCommState(h, &LineSettings)) return SetupFailed(port);
  PortSpeed[port - 1] = kOpeningSpeed;
  if (!os::SetCommMask(h, kFirstEventMask)) return SetupFailed(port);
  os::SetupComm(h, kQueueSize, kQueueSize);
  SetLinkTimeouts(port, kLinkTimeoutMs);
  os::SetCommMask(h, kLastEventMask);
  return kOpened;
}

void CloseComm(std::int32_t port) {
  os::CloseHandle(PortTable[port - 1]);
  PortOpen[port - 1] = false;
}

void ChangeLocalBaudRate(std::int32_t port, std::int32_t speed) {
  WaitForOutputToLeave(port);
  LineSettings.BaudRate = static_cast<os::DWORD>(speed);
  // A refused speed leaves the port at its former one.
  if (os::SetCommState(PortTable[port - 1], &LineSettings)) {
    PortSpeed[port - 1] = LineSettings.BaudRate;
  }
  // The sends that follow use the port's timeouts as they stand. From 4800
  // bit/s up they are the fixed ones, set again unchanged; this is for the
  // slower speeds, whose replies and frames outlast the fixed timeouts.
  SetLinkTimeouts(port, kLinkTimeoutMs);
}

}  // namespace pelcor::link
