// What `pelcor selftest` holds a port with a loopback plug to, in one place
// for the checks and the command's help: how soon the bytes must come back
// at each speed, how soon CTS and DSR must follow RTS and DTR, and how much
// of the library's reply windows the PC side's latency may take. The
// line's own facts come from base/line_facts.h.
#ifndef PELCOR_TOOLS_SELFTEST_SELFTEST_LIMITS_H
#define PELCOR_TOOLS_SELFTEST_SELFTEST_LIMITS_H

#include <algorithm>
#include <cstdint>

#include "base/line_facts.h"

namespace pelcor::cli {

inline constexpr std::int64_t kNanosPerMs = 1'000'000;

// Every byte value goes out once at each speed.
inline constexpr int kByteValues = 256;
// The bytes come back no sooner than this share of their time on the wire
// (a UART's clock may run a few percent fast), and no later than that time
// with this share and this many ms added (a USB adapter's latency timer, a
// hub, the system's scheduling).
inline constexpr int kWireSlackPercent = 10;
inline constexpr std::int64_t kLateSlackMs = 50;

// CTS and DSR follow RTS and DTR within this; a line that has not followed
// after kModemGiveUpMs never will (a serial device server reports the
// modem lines about once a second).
inline constexpr std::int64_t kModemBoundMs = 50;
inline constexpr std::int64_t kModemGiveUpMs = 2000;

// One-byte round trips that measure the PC side's latency, and how long
// each waits for its byte.
inline constexpr int kLatencySamples = 20;
inline constexpr std::int64_t kLatencyGiveUpMs = 300;

// The time `bytes` bytes take on the wire at `speed` bit/s.
inline std::int64_t WireNs(std::int32_t speed, int bytes) {
  return bytes * pelcor_byte_time_ns(static_cast<std::uint32_t>(speed));
}
inline std::int64_t EarliestNs(std::int64_t wire_ns) {
  return wire_ns - wire_ns * kWireSlackPercent / 100;
}
inline std::int64_t LatestNs(std::int64_t wire_ns) {
  return wire_ns + wire_ns * kWireSlackPercent / 100 +
         kLateSlackMs * kNanosPerMs;
}

// What the library's reply windows leave for the PC side's latency at
// `speed` (from PELCOR_FIXED_TIMEOUTS_FROM_SPEED up, where they are fixed):
// a one-byte reply must be in within PELCOR_ONE_BYTE_REPLY_MS of the
// command's write, after the command byte and the reply byte have crossed
// the wire; a four-byte one (a count) within PELCOR_FOUR_BYTE_REPLY_MS,
// after five bytes. The device's own time to answer comes out of it too.
inline std::int64_t LatencyRoomNs(std::int32_t speed) {
  return std::min(PELCOR_ONE_BYTE_REPLY_MS * kNanosPerMs - WireNs(speed, 2),
                  PELCOR_FOUR_BYTE_REPLY_MS * kNanosPerMs - WireNs(speed, 5));
}

// Nanoseconds in ms, for messages.
constexpr double Ms(std::int64_t ns) {
  return static_cast<double>(ns) / kNanosPerMs;
}

}  // namespace pelcor::cli

#endif
