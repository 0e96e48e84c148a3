// Handing a port its link timeouts (link_timeouts.h).
#include "link/link_timeouts.h"

#include "base/module_state.h"
#include "link/line_timing.h"
#include "platform/serial.h"

namespace pelcor::link {

std::int32_t SetLinkTimeouts(std::int32_t port, std::uint32_t timeout_ms) {
  os::COMMTIMEOUTS t = LinkTimeoutsFor(PortSpeed[port - 1], timeout_ms);
  return os::SetCommTimeouts(PortTable[port - 1], &t) ? 0 : 1;
}

}  // namespace pelcor::link
