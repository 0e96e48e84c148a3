// The link timeouts, the drain and the three exchange patterns (exchange.h).
#include "link/exchange.h"

#include <algorithm>

#include "boundary/module_state.h"
#include "link/output_drain.h"
#include "platform/serial.h"

namespace pelcor::link {

namespace {

constexpr os::DWORD kPerByteMillis = 2;
constexpr std::uint64_t kBitsPerByte = 10;

os::HANDLE Handle(std::int32_t port) { return PortTable[port - 1]; }

// A sum of milliseconds as a timeout field, kept below MAXDWORD, which some
// fields take to mean "no timeout" or "return at once".
os::DWORD Millis(std::uint64_t ms) {
  return static_cast<os::DWORD>(std::min<std::uint64_t>(ms, os::MAXDWORD - 1));
}

// The timeouts for a port running at `speed` bit/s (0: not known); see
// SetLinkTimeouts.
os::COMMTIMEOUTS TimeoutsFor(os::DWORD speed, std::uint32_t timeout_ms) {
  os::COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = timeout_ms;
  t.ReadTotalTimeoutMultiplier = kPerByteMillis;
  t.ReadTotalTimeoutConstant = timeout_ms;
  t.WriteTotalTimeoutMultiplier = kPerByteMillis;
  t.WriteTotalTimeoutConstant = timeout_ms;
  if (speed == 0 || speed >= kFixedTimeoutsFromSpeed) return t;
  const std::uint64_t b = ByteTimeMillis(speed);
  t.ReadIntervalTimeout = Millis(std::max<std::uint64_t>(timeout_ms, 2 * b));
  t.ReadTotalTimeoutMultiplier = Millis(b);
  t.ReadTotalTimeoutConstant = Millis(b + timeout_ms);
  t.WriteTotalTimeoutMultiplier = Millis(b);
  return t;
}

}  // namespace

std::int64_t ByteTimeNanos(std::uint32_t speed) {
  constexpr std::uint64_t kBitsNanos = kBitsPerByte * 1'000'000'000;
  return static_cast<std::int64_t>((kBitsNanos + speed - 1) / speed);
}

std::uint32_t ByteTimeMillis(std::uint32_t speed) {
  constexpr std::uint64_t kBitsMillis = kBitsPerByte * 1'000;
  return static_cast<std::uint32_t>((kBitsMillis + speed - 1) / speed);
}

std::int32_t SetLinkTimeouts(std::int32_t port, std::uint32_t timeout_ms) {
  os::COMMTIMEOUTS t = TimeoutsFor(PortSpeed[port - 1], timeout_ms);
  return os::SetCommTimeouts(Handle(port), &t) ? 0 : 1;
}

bool DrainInput(std::int32_t port) {
  const os::HANDLE h = Handle(port);
  SetLinkTimeouts(port, kLinkTimeout);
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
  SetLinkTimeouts(port, kLinkTimeout);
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
