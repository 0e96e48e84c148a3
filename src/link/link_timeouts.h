// Handing a port the link timeouts for its speed.
//
// Where they are applied, and why there: InitComm gives a new port its
// timeouts, since a fresh handle's reads may otherwise wait for ever;
// ChangeLocalBaudRate gives them again, since below 4800 bit/s they follow
// the speed; CheckedExchange sets them before its exchange, and DrainInput
// sets them once more for its own quiet read, so that each step stands on
// its own whoever calls it. PlainSend and AcknowledgedSend use them as they
// were left. The same values set again cost one call and change nothing.
#ifndef PELCOR_LINK_LINK_TIMEOUTS_H
#define PELCOR_LINK_LINK_TIMEOUTS_H

#include <cstdint>

namespace pelcor::link {

// 0 when the port took the timeouts, 1 when it refused them. They follow the
// port's speed (PortSpeed; LinkTimeoutsFor in line_timing.h). The port must
// be open (PortIsOpen).
std::int32_t SetLinkTimeouts(std::int32_t port, std::uint32_t timeout_ms);

}  // namespace pelcor::link

#endif
