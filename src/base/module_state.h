// All of the library's state: fixed module-wide variables that hold their
// load values from the start (constant initialisation, no constructors) and
// live until the library is unloaded. The one piece kept elsewhere is the
// call lock that the exports hold, whose type is the platform's
// (platform/call_lock.h); it is constant-initialised too.
#ifndef PELCOR_BASE_MODULE_STATE_H
#define PELCOR_BASE_MODULE_STATE_H

#include <cstdint>

#include "base/win32_records.h"

namespace pelcor {

inline constexpr int kPortCount = 4;
inline constexpr int kAreaSize = 100;

// One handle per port number 1 to 4 (index 0 is port 1). Written only when a
// port has opened; never cleared, so after CloseComm it holds the old handle.
extern os::HANDLE PortTable[kPortCount];
// Whether the slot's handle is open: set when InitComm stores a handle,
// cleared by CloseComm. Nothing may reach the operating system through a slot
// that is not open.
extern bool PortOpen[kPortCount];
// The one line-settings record that every port gets.
extern os::DCB LineSettings;
// The speed in bit/s that each port took with its last accepted settings
// (InitComm, ChangeLocalBaudRate); 0 while not known: a port just opened, or
// given speed 0. The link timeouts and the wait before a speed change
// follow it.
extern os::DWORD PortSpeed[kPortCount];
// When the bytes written to each port so far leave the line, as their count
// at the port's speed tells (monotonic nanoseconds): a reply's read asks the
// port about its output queue only when this says the frame may still take
// longer than the reply's slack, so a short frame costs no system call.
extern std::int64_t LineClearAt[kPortCount];
// "COM0"; InitComm puts the port's digit in place of the 0 before each open.
extern char DeviceNameTemplate[5];
// Where every frame is built and every reply lands, shared by all ports.
extern std::uint8_t TransmitArea[kAreaSize];
extern std::uint8_t ReceiveArea[kAreaSize];
// The CTS state last seen by a successful PassedCompare, per port.
extern std::uint8_t CompareLatch[kPortCount];

}  // namespace pelcor

#endif
