// PassedCompare: the CTS state against the latch of the last successful call.
#include "base/module_state.h"
#include "device/operations.h"
#include "link/modem_lines.h"

namespace pelcor::device {

// The device shows its compare output on CTS. Rising and falling changes are
// reported alike; a failed read leaves the latch for the next call to compare
// against.
std::int32_t PassedCompare(std::int32_t port) {
  const link::CtsReading cts = link::ReadCts(port);
  if (!cts.read) return static_cast<std::int32_t>(cts.error);
  const std::uint8_t seen = cts.on ? 1 : 0;
  const bool changed = seen != CompareLatch[port - 1];
  CompareLatch[port - 1] = seen;
  return changed ? 1 : 0;
}

}  // namespace pelcor::device
