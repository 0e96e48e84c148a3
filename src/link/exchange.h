// Moving bytes between the shared areas and a port: the link timeouts, the
// drain of stale input and the three patterns that every command uses. Each
// takes the number of a port that is open (PortIsOpen).
#ifndef PELCOR_LINK_EXCHANGE_H
#define PELCOR_LINK_EXCHANGE_H

#include <cstdint>
#include <optional>

namespace pelcor::link {

// The one timeout value every caller passes: 10 ms interval and constants,
// 2 ms a byte. A one-byte read waits at most 12 ms, a four-byte read 18 ms,
// from 4800 bit/s up; slower ports get more (SetLinkTimeouts).
inline constexpr std::uint32_t kLinkTimeout = 10;
// The drain gives up on a line that has not been quiet for 12 ms in this long.
inline constexpr std::int64_t kDrainBoundNanos = 250'000'000;
// From this speed up the fixed timeouts hold every exchange: a command byte
// and a four-byte reply take 5 byte times, 10.4 ms of 18 at 4800 bit/s, and
// the 12-byte preset 25 ms of 34.
inline constexpr std::uint32_t kFixedTimeoutsFromSpeed = 4800;

// One byte of 10 bits (start, 8 data, stop) at `speed` bit/s, rounded up, in
// nanoseconds and in whole milliseconds. `speed` is not 0; at 1 bit/s a byte
// takes 10 s, and nothing here overflows.
std::int64_t ByteTimeNanos(std::uint32_t speed);
std::uint32_t ByteTimeMillis(std::uint32_t speed);

// 0 when the port took the timeouts, 1 when it refused them. They follow the
// port's speed (PortSpeed). From kFixedTimeoutsFromSpeed up, and while the
// speed is not known: interval `timeout_ms`, reads and writes 2 ms a byte
// plus `timeout_ms`. Slower, where b is the byte time in whole ms: room for
// the command byte to leave and the whole reply to come (a driver's write
// may return before its bytes have gone), and for the longest frame to go,
// with `timeout_ms` to spare:
//   interval         max(timeout_ms, 2b)   two byte times between bytes
//   read of r bytes  b r + b + timeout_ms  the command byte, then r bytes
//   write of n bytes b n + timeout_ms
// That is 18, 9, 19, 9, 10 at 1200 bit/s, and 10, 5, 15, 5, 10 at 2400. As b
// is at most 10 000 (1 bit/s), every value stays far below MAXDWORD.
std::int32_t SetLinkTimeouts(std::int32_t port, std::uint32_t timeout_ms);

// Purges the input queue, then reads and discards bytes until a read comes
// back empty (the line was quiet for a one-byte read's timeout, 12 ms from
// 4800 bit/s up) or fails. False when the line
// kept talking past kDrainBoundNanos. Never touches ReceiveArea.
bool DrainInput(std::int32_t port);

// Writes TransmitArea[0..n) in one write. Reads nothing.
void PlainSend(std::int32_t port, std::uint32_t n);

// Writes TransmitArea[0..n) in one write, then reads one byte into
// ReceiveArea[0] under the port's current timeouts. The byte is not judged.
void AcknowledgedSend(std::int32_t port, std::uint32_t n);

// Presets ReceiveArea[0] (when given), sets the timeouts, drains, writes the
// command byte TransmitArea[0] and reads up to `reply_length` bytes into
// ReceiveArea. Bytes that do not come keep what ReceiveArea held. When the
// drain gives up, nothing is written or read.
void CheckedExchange(std::int32_t port, std::uint32_t reply_length,
                     std::optional<std::uint8_t> preset);

}  // namespace pelcor::link

#endif
