// Waiting until the bytes written to a port have left the line
// (line_clear.h).
#include "link/line_clear.h"

#include <algorithm>

#include "base/module_state.h"
#include "link/line_timing.h"
#include "platform/serial.h"

namespace pelcor::link {

namespace {

// Sleeps for `nanos`, in whole milliseconds (SleepMillisFor).
void Pause(std::int64_t nanos) { os::Sleep(SleepMillisFor(nanos)); }

// Waits as WaitForOutputToLeave does, unless what waits to go out leaves
// within `unless_within_ns`.
void WaitForOutputUnlessWithin(std::int32_t port,
                               std::int64_t unless_within_ns) {
  const os::HANDLE h = PortTable[port - 1];
  os::DWORD errors = 0;
  os::COMSTAT stat{};
  // A port that cannot report its queue, or has nothing queued, costs no wait.
  if (!os::ClearCommError(h, &errors, &stat) || stat.cbOutQue == 0) return;
  const std::int64_t byte_ns = PortByteTimeNanos(PortSpeed[port - 1]);
  // For example, at 9600 bit/s a byte takes about 1.04 ms, so up to four queued bytes fit the 5 ms
  // slack and are not waited for.
  if (std::int64_t{stat.cbOutQue} * byte_ns <= unless_within_ns) return;
  const auto waiting = [&stat] {
    // Capped at the queue size, so that an inflated count cannot stretch any wait.
    return static_cast<std::int64_t>(std::min(stat.cbOutQue, kQueueSize));
  };
  // Fixed from the first report, so a queue that never empties ends the loop here.
  const std::int64_t deadline = os::MonotonicNanos() +
                                (waiting() + 1) * byte_ns +
                                std::int64_t{kLinkTimeoutMs} * 1'000'000;
  for (;;) {
    const std::int64_t left = deadline - os::MonotonicNanos();
    if (left <= 0) return;
    if (stat.cbOutQue == 0) {
      // One byte time more for the byte still in the shift register.
      Pause(std::min(byte_ns, left));
      return;
    }
    Pause(std::min(waiting() * byte_ns, left));
    if (!os::ClearCommError(h, &errors, &stat)) return;
  }
}

}  // namespace

void WaitForOutputToLeave(std::int32_t port) {
  WaitForOutputUnlessWithin(port, 0);
}

void WaitForFrameToLeave(std::int32_t port) {
  // Only the library's own estimate is checked first, with no query of the port; a line that
  // cleared in the past gives a negative value here.
  if (LineClearAt[port - 1] - os::MonotonicNanos() <= kReplySlackNanos) return;
  WaitForOutputUnlessWithin(port, kReplySlackNanos);
}

void NoteWritten(std::int32_t port, std::uint32_t bytes) {
  const std::int64_t byte_ns = PortByteTimeNanos(PortSpeed[port - 1]);
  const std::int64_t now = os::MonotonicNanos();
  std::int64_t& clear = LineClearAt[port - 1];
  // An idle line starts counting from now, a busy one after its earlier bytes; six bytes at 4800
  // bit/s add 12.5 ms.
  clear = std::max(clear, now) + std::int64_t{bytes} * byte_ns;
}

}  // namespace pelcor::link
