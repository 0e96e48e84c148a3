// The device's modem lines as the port reports them (modem_lines.h).
#include "link/modem_lines.h"

#include "base/module_state.h"
#include "platform/serial.h"

namespace pelcor::link {

CtsReading ReadCts(std::int32_t port) {
  os::DWORD status = 0;
  if (!os::GetCommModemStatus(PortTable[port - 1], &status)) {
    return {false, false, os::GetLastError()};
  }
  return {true, (status & os::MS_CTS_ON) != 0, 0};
}

}  // namespace pelcor::link
