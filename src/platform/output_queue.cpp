// The output queue of a server's line: byte times and their rounding.
#include "platform/output_queue.h"

#include "platform/read_timing.h"

namespace pelcor::os {

namespace {

// `a` / `b` rounded up, for a > 0 and b > 0; 0 for a <= 0.
std::int64_t Covering(std::int64_t a, std::int64_t b) {
  if (a <= 0) return 0;
  return (a - 1) / b + 1;
}

}  // namespace

std::int64_t ByteNanos(const DCB& d) {
  const int bits = 1 + d.ByteSize + (d.Parity != 0) + (d.StopBits == 0 ? 1 : 2);
  return bits * 1000 * kNanosPerMilli / d.BaudRate;
}

DWORD QueuedBytes(std::int64_t left_ns, std::int64_t byte_ns) {
  return static_cast<DWORD>(Covering(left_ns, byte_ns));
}

DWORD MillisCovering(std::int64_t left_ns) {
  return static_cast<DWORD>(Covering(left_ns, kNanosPerMilli));
}

}  // namespace pelcor::os
