// How long written bytes stay queued on a line the library does not drive
// itself (a device server's): pure arithmetic on nanosecond times, so that
// the rounding at the edges is tested on literals.
#ifndef PELCOR_PLATFORM_OUTPUT_QUEUE_H
#define PELCOR_PLATFORM_OUTPUT_QUEUE_H

#include <cstdint>

#include "platform/serial.h"

namespace pelcor::os {

// The time one byte takes on the line that `d` describes: a start bit, the
// data bits, the parity bit if any, and the stop bits (1.5 counted as 2).
std::int64_t ByteNanos(const DCB& d);

// The bytes still queued when the line needs `left_ns` more to send them,
// each of `byte_ns`: a byte partly sent still counts, none once left_ns is 0
// or past.
DWORD QueuedBytes(std::int64_t left_ns, std::int64_t byte_ns);

// Whole milliseconds that cover `left_ns`: a wait for the line never ends
// before it is quiet; 0 once that time has passed.
DWORD MillisCovering(std::int64_t left_ns);

}  // namespace pelcor::os

#endif
