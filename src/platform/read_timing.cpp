// The Win32 rules for when a read or a write ends, as deadlines on a
// nanosecond clock.
#include "platform/read_timing.h"

#include <algorithm>
#include <limits>

namespace pelcor::os {

namespace {

// `millis` milliseconds after `start_ns`, or kNoDeadline when that lies past
// what the clock can hold: timeouts of MAXDWORD milliseconds a byte reach
// such times, and a wait that long never ends in practice.
std::int64_t SaturatingDeadline(std::int64_t start_ns, std::uint64_t millis) {
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
  const std::int64_t room_ns = kLatest - std::max<std::int64_t>(start_ns, 0);
  if (millis > static_cast<std::uint64_t>(room_ns / kNanosPerMilli)) {
    return kNoDeadline;
  }
  return start_ns + static_cast<std::int64_t>(millis) * kNanosPerMilli;
}

// multiplier * bytes + constant, in milliseconds. All three are 32-bit, so
// the total stays below 2^64 and cannot wrap.
std::uint64_t TotalMillis(DWORD multiplier, DWORD bytes, DWORD constant) {
  return std::uint64_t{multiplier} * bytes + constant;
}

}  // namespace

std::int64_t ReadDeadline(const COMMTIMEOUTS& t, const ReadProgress& p) {
  if (p.got >= p.asked) return p.got > 0 ? p.last_byte_ns : p.start_ns;
  const bool interval_max = t.ReadIntervalTimeout == MAXDWORD;
  if (interval_max && t.ReadTotalTimeoutMultiplier == 0 &&
      t.ReadTotalTimeoutConstant == 0) {
    return p.start_ns;
  }
  if (interval_max && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
      t.ReadTotalTimeoutConstant != MAXDWORD) {
    return p.got > 0
               ? p.last_byte_ns
               : SaturatingDeadline(p.start_ns, t.ReadTotalTimeoutConstant);
  }
  std::int64_t deadline = kNoDeadline;
  if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0) {
    deadline = SaturatingDeadline(
        p.start_ns, TotalMillis(t.ReadTotalTimeoutMultiplier, p.asked,
                                t.ReadTotalTimeoutConstant));
  }
  if (p.got > 0 && t.ReadIntervalTimeout != 0 && !interval_max) {
    deadline = std::min(
        deadline, SaturatingDeadline(p.last_byte_ns, t.ReadIntervalTimeout));
  }
  return deadline;
}

std::int64_t WriteDeadline(const COMMTIMEOUTS& t, DWORD size,
                           std::int64_t start_ns) {
  if (t.WriteTotalTimeoutMultiplier == 0 && t.WriteTotalTimeoutConstant == 0) {
    return kNoDeadline;
  }
  return SaturatingDeadline(start_ns,
                            TotalMillis(t.WriteTotalTimeoutMultiplier, size,
                                        t.WriteTotalTimeoutConstant));
}

}  // namespace pelcor::os
