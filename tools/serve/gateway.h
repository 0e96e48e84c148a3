// `pelcor serve`'s heart: what the device thread last read from each port,
// and the writes that network clients ask of it. The device thread is the
// only one that calls the library; network threads take a copy of the
// readings (a lock held for a copy, never across a device call) and hand
// writes over through a bounded queue, each answered through its callback.
#ifndef PELCOR_TOOLS_SERVE_GATEWAY_H
#define PELCOR_TOOLS_SERVE_GATEWAY_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace pelcor::serve {

inline constexpr int kPorts = 4;  // COM1 to COM4
// Writes waiting for the device thread, all clients together; one more is
// answered kBusy at once.
inline constexpr std::size_t kMostWaitingWrites = 64;

// What is known of one port's device.
struct PortReading {
  bool served = false;         // named with --port
  bool opened = false;         // InitComm opened it
  bool answering = false;      // the device answered the last poll
  std::int32_t count = 0;      // the last count the device sent
  bool compare = false;        // the compare output (CTS) at the last poll
  bool compare_known = false;  // the port reports its modem lines
  bool have_count = false;
  std::int64_t count_read_ms = 0;  // steady clock, when `count` was read
  // Wall clock (ms since 1970) since when `answering` has had its value.
  std::int64_t since_unix_ms = 0;
  std::uint32_t polls = 0;         // polls made
  std::uint32_t missed_polls = 0;  // polls the device did not answer
};

struct Snapshot {
  std::uint64_t sequence = 0;  // grows with every change of a reading
  int interval_ms = 0;
  PortReading port[kPorts];
};

// A write a network client asks for.
enum class WriteKind { kPreset, kCompare, kMultiplier, kClear };

enum class Outcome {
  kDone,       // sent, and the device answered a ping after it
  kBadValue,   // the value is not one the device takes
  kNoAnswer,   // sent, but the device did not answer
  kNotServed,  // the gateway does not serve that port
  kBusy,       // too many writes are waiting
  kWritesOff,  // writes were not allowed (--allow-writes)
  kStopping,   // the gateway stopped before the write was made
};

struct Write {
  int port = 1;  // 1 to 4
  WriteKind kind = WriteKind::kClear;
  std::int32_t value = 0;
  // Called once with the outcome: on the device thread, or on the caller's
  // thread when the write is refused at once. It must not call the gateway
  // back, and should not block.
  std::function<void(Outcome)> done;
};

// The name that clients see for a write, and a line on its outcome.
const char* WriteName(WriteKind kind);
const char* OutcomeText(Outcome outcome);

// Whether a value is one the device takes for that write: a 24-bit count,
// signed or not, for a preset or a compare value; 0, 1, 2 or 4 for the
// multiplier.
bool TakesValue(WriteKind kind, std::int64_t value);

class Gateway {
 public:
  Gateway(int interval_ms, bool writes_allowed);

  // The readings now; never waits for the device.
  Snapshot Read() const;
  // The readings once their sequence passes `after`, or after `timeout_ms`
  // with whatever they are; also when the gateway stops.
  Snapshot WaitNewer(std::uint64_t after, int timeout_ms) const;

  // Hands a write to the device thread; `done` is called once.
  void Submit(Write w);
  bool writes_allowed() const { return writes_allowed_; }

  // The device thread's side.
  void Publish(const Snapshot& s);  // takes the readings, bumps the sequence
  // The next waiting write, or false once the wait of `timeout_ms` ends.
  bool NextWrite(Write* w, int timeout_ms);
  void Stop();  // wakes every waiter; waiting writes end kStopping
  bool stopping() const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;  // readings, or stopping
  std::condition_variable writes_waiting_;
  Snapshot readings_;
  std::deque<Write> writes_;
  bool stopping_ = false;
  const bool writes_allowed_;
};

// Milliseconds on the steady clock, and since 1970 on the wall clock.
std::int64_t SteadyMs();
std::int64_t UnixMs();
// "2026-12-13T10:04:05.123Z"
std::string IsoTime(std::int64_t unix_ms);

}  // namespace pelcor::serve

#endif
