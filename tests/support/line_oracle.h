// The tests' own expectations of the serial line, written out by hand from
// the protocol: the device's eight speeds and the SpeedCode of each, the time
// a byte takes at a speed, the link timeouts and the reply windows they make.
// Neither the library's facts (src/base/) nor the simulator's (sim/line/)
// come in here: an expectation taken from the code under test would agree
// with it when it is wrong. line_oracle.py holds the same facts for the
// scripts, and the test LineOracle.TwinsAgree holds the two to each other.
#ifndef PELCOR_TESTS_LINE_ORACLE_H
#define PELCOR_TESTS_LINE_ORACLE_H

#include <cstdint>
#include <optional>

namespace pelcor::test::oracle {

struct Speed {
  std::uint32_t speed;  // bit/s
  std::uint8_t code;    // the SpeedCode that names it
};

// The device's speeds, slowest first.
inline constexpr Speed kSpeeds[] = {
    {1200, 0x15},  {2400, 0x14},  {4800, 0x13},  {9600, 0x12},
    {19200, 0x11}, {38400, 0x10}, {57600, 0x01}, {115200, 0x00},
};

// Every port opens at this speed, and the device powers on at it.
inline constexpr std::uint32_t kOpeningSpeed = 9600;

// The SpeedCode of `speed`, if it is one of the device's.
constexpr std::optional<std::uint8_t> CodeOf(std::uint32_t speed) {
  for (const Speed& s : kSpeeds) {
    if (s.speed == speed) return s.code;
  }
  return std::nullopt;
}

// A byte on the line: a start bit, eight data bits and a stop bit.
inline constexpr int kBitsPerByte = 10;

// One byte's time at `speed` bit/s (not 0) in nanoseconds, truncated, as the
// scripted line and the simulated device count it: 1 041 666 at 9600.
constexpr std::int64_t ByteNs(std::uint32_t speed) {
  return kBitsPerByte * 1'000'000'000LL / speed;
}
// The same in milliseconds, unrounded.
constexpr double ByteMs(std::uint32_t speed) {
  return kBitsPerByte * 1000.0 / speed;
}

// The link timeouts, in milliseconds: the interval between bytes and the
// constant of reads and writes, and what each byte adds to a read or write.
inline constexpr std::uint32_t kLinkTimeoutMs = 10;
inline constexpr std::uint32_t kTimeoutMsPerByte = 2;
// From this speed up those timeouts hold as they are; slower ports get more.
inline constexpr std::uint32_t kFixedTimeoutsFromSpeed = 4800;

// The longest a reply of one byte and of four is waited for, from
// kFixedTimeoutsFromSpeed up (12 ms is also the quiet that ends a drain).
inline constexpr std::uint32_t kOneByteReplyMs = 12;
inline constexpr std::uint32_t kFourByteReplyMs = 18;
static_assert(kOneByteReplyMs == kLinkTimeoutMs + 1 * kTimeoutMsPerByte);
static_assert(kFourByteReplyMs == kLinkTimeoutMs + 4 * kTimeoutMsPerByte);

}  // namespace pelcor::test::oracle

#endif
