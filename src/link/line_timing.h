// The line's timing as pure arithmetic, no port touched: how long a byte
// takes at a speed, the link timeouts for a port's speed, and the slack and
// bounds that the link's waits keep to. The facts they stand on (speeds,
// bits a byte, the timeouts' values) are in base/line_facts.h.
#ifndef PELCOR_LINK_LINE_TIMING_H
#define PELCOR_LINK_LINE_TIMING_H

#include <cstdint>

#include "base/line_facts.h"
#include "base/win32_records.h"

namespace pelcor::link {

// The one timeout value in milliseconds that every caller of
// SetLinkTimeouts passes: 10 ms interval and constants, 2 ms a byte. A
// one-byte read waits at most 12 ms, a four-byte read 18 ms, from
// kFixedTimeoutsFromSpeed up; slower ports get more (LinkTimeoutsFor).
inline constexpr std::uint32_t kLinkTimeoutMs = PELCOR_LINK_TIMEOUT_MS;
// From this speed up the fixed timeouts hold every exchange: a command byte
// and a four-byte reply take 5 byte times, 10.4 ms of 18 at 4800 bit/s, and
// the 12-byte preset 25 ms of 34.
inline constexpr std::uint32_t kFixedTimeoutsFromSpeed =
    PELCOR_FIXED_TIMEOUTS_FROM_SPEED;
// A port whose speed is not known is timed as if it ran at the device's
// slowest speed.
inline constexpr std::uint32_t kSlowestDeviceSpeed = PELCOR_SLOWEST_SPEED;
// The input and output queue sizes that every port is given.
inline constexpr std::uint32_t kQueueSize = 100;
// The drain gives up on a line that has not been quiet for 12 ms in this
// long.
inline constexpr std::int64_t kDrainBoundNanos = 250'000'000;
// Every reply window has this much to spare beyond the reply itself, so a
// command byte or a short frame still on the line need not be waited for.
inline constexpr std::int64_t kReplySlackNanos = 5'000'000;

// One byte of 10 bits (start, 8 data, stop) at `speed` bit/s, rounded up, in
// nanoseconds and in whole milliseconds. `speed` is not 0; at 1 bit/s a byte
// takes 10 s, and nothing here overflows.
std::int64_t ByteTimeNanos(std::uint32_t speed);
std::uint32_t ByteTimeMillis(std::uint32_t speed);
// The same for a port's speed as the link keeps it (0: not known).
std::int64_t PortByteTimeNanos(std::uint32_t port_speed);

// The whole milliseconds that a Sleep needs to outlast `nanos`: rounded up,
// and at least 1, so that a wait always gives the line time to move.
std::uint32_t SleepMillisFor(std::int64_t nanos);

// The timeouts for a port running at `speed` bit/s (0: not known). From
// kFixedTimeoutsFromSpeed up, and while the speed is not known: interval
// `timeout_ms`, reads and writes 2 ms a byte plus `timeout_ms`. Slower,
// where b is the byte time in whole ms: room for the command byte to leave
// and the whole reply to come (a driver's write may return before its bytes
// have gone), and for the longest frame to go, with `timeout_ms` to spare:
//   interval         max(timeout_ms, 2b)   two byte times between bytes
//   read of r bytes  b r + b + timeout_ms  the command byte, then r bytes
//   write of n bytes b n + timeout_ms
// That is 18, 9, 19, 9, 10 at 1200 bit/s, and 10, 5, 15, 5, 10 at 2400. As b
// is at most 10 000 (1 bit/s), every value stays far below MAXDWORD.
os::COMMTIMEOUTS LinkTimeoutsFor(std::uint32_t speed, std::uint32_t timeout_ms);

}  // namespace pelcor::link

#endif
