// The module-wide variables and their load values (module_state.h).
#include "base/module_state.h"

namespace pelcor {

// All zero at load: no slot open, no handles, every speed unknown and both areas clear.
constinit os::HANDLE PortTable[kPortCount] = {};
constinit bool PortOpen[kPortCount] = {};
constinit os::DCB LineSettings = {};
constinit os::DWORD PortSpeed[kPortCount] = {};
constinit std::int64_t LineClearAt[kPortCount] = {};
// Five bytes: "COM0" and its terminating NUL, the digit at index 3.
constinit char DeviceNameTemplate[5] = "COM0";
constinit std::uint8_t TransmitArea[kAreaSize] = {};
constinit std::uint8_t ReceiveArea[kAreaSize] = {};
constinit std::uint8_t CompareLatch[kPortCount] = {};

}  // namespace pelcor
