// The drain and the three exchange patterns (exchange.h).
#include "link/exchange.h"

#include "base/module_state.h"
#include "link/line_clear.h"
#include "link/line_timing.h"
#include "link/link_timeouts.h"
#include "platform/serial.h"

namespace pelcor::link {

namespace {

os::HANDLE Handle(std::int32_t port) { return PortTable[port - 1]; }

}  // namespace

bool DrainInput(std::int32_t port) {
  const os::HANDLE h = Handle(port);
  SetLinkTimeouts(port, kLinkTimeoutMs);
  os::PurgeComm(h, os::PURGE_RXCLEAR);
  const std::int64_t start = os::MonotonicNanos();
  for (;;) {
    std::uint8_t scratch = 0;
    os::DWORD count = 0;
    if (!os::ReadFile(h, &scratch, 1, &count, nullptr) || count == 0) {
      return true;
    }
    if (os::MonotonicNanos() - start >= kDrainBoundNanos) return false;
  }
}

void PlainSend(std::int32_t port, std::uint32_t n) {
  os::DWORD count = 0;
  os::WriteFile(Handle(port), TransmitArea, n, &count, nullptr);
  NoteWritten(port, count);
}

void AcknowledgedSend(std::int32_t port, std::uint32_t n) {
  const os::HANDLE h = Handle(port);
  os::DWORD count = 0;
  os::WriteFile(h, TransmitArea, n, &count, nullptr);
  NoteWritten(port, count);
  // The acknowledgement window opens once the frame is on the line.
  WaitForFrameToLeave(port);
  os::ReadFile(h, ReceiveArea, 1, &count, nullptr);
}

void CheckedExchange(std::int32_t port, std::uint32_t reply_length,
                     std::optional<std::uint8_t> preset) {
  if (preset) ReceiveArea[0] = *preset;
  // Set for this exchange's write and read; the drain sets the same again
  // for its own read (link_timeouts.h says why each sets them).
  SetLinkTimeouts(port, kLinkTimeoutMs);
  // A device that never falls quiet would answer with its chatter; better to
  // leave ReceiveArea (and so the preset) as it was.
  if (!DrainInput(port)) return;
  const os::HANDLE h = Handle(port);
  os::DWORD count = 0;
  os::WriteFile(h, TransmitArea, 1, &count, nullptr);
  NoteWritten(port, count);
  WaitForFrameToLeave(port);
  os::ReadFile(h, ReceiveArea, reply_length, &count, nullptr);
}

}  // namespace pelcor::link
