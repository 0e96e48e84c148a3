// The line's timing as arithmetic (line_timing.h).
#include "link/line_timing.h"

#include <algorithm>

namespace pelcor::link {

namespace {

constexpr os::DWORD kPerByteMillis = PELCOR_TIMEOUT_MS_PER_BYTE;

// A sum of milliseconds as a timeout field, kept below MAXDWORD, which some
// fields take to mean "no timeout" or "return at once".
os::DWORD Millis(std::uint64_t ms) {
  // Saturates at MAXDWORD - 1 instead of wrapping.
  return static_cast<os::DWORD>(std::min<std::uint64_t>(ms, os::MAXDWORD - 1));
}

}  // namespace

std::int64_t ByteTimeNanos(std::uint32_t speed) {
  return pelcor_byte_time_ns(speed);
}

std::uint32_t ByteTimeMillis(std::uint32_t speed) {
  constexpr std::uint64_t kBitsMillis = PELCOR_BITS_PER_BYTE * 1'000;
  // Rounded-up division: at 1200 bit/s, 10 000 / 1200 is 8.33, so the result is 9.
  return static_cast<std::uint32_t>((kBitsMillis + speed - 1) / speed);
}

std::int64_t PortByteTimeNanos(std::uint32_t port_speed) {
  // A speed of 0 means not known, so the byte time is that of the slowest device speed.
  return ByteTimeNanos(port_speed != 0 ? port_speed : kSlowestDeviceSpeed);
}

std::uint32_t SleepMillisFor(std::int64_t nanos) {
  // Any nanos up to 1 ms, zero or negative values included, give 1.
  const std::int64_t ms = (nanos + 999'999) / 1'000'000;
  return static_cast<std::uint32_t>(std::max<std::int64_t>(ms, 1));
}

os::COMMTIMEOUTS LinkTimeoutsFor(std::uint32_t speed,
                                 std::uint32_t timeout_ms) {
  os::COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = timeout_ms;
  t.ReadTotalTimeoutMultiplier = kPerByteMillis;
  t.ReadTotalTimeoutConstant = timeout_ms;
  t.WriteTotalTimeoutMultiplier = kPerByteMillis;
  t.WriteTotalTimeoutConstant = timeout_ms;
  // Speed 0 takes the fixed values too.
  if (speed == 0 || speed >= kFixedTimeoutsFromSpeed) return t;
  const std::uint64_t b = ByteTimeMillis(speed);
  // At 1200 bit/s b is 9, so the interval is max(10, 18) = 18.
  t.ReadIntervalTimeout = Millis(std::max<std::uint64_t>(timeout_ms, 2 * b));
  t.ReadTotalTimeoutMultiplier = Millis(b);
  t.ReadTotalTimeoutConstant = Millis(b + timeout_ms);
  t.WriteTotalTimeoutMultiplier = Millis(b);
  return t;
}

}  // namespace pelcor::link
