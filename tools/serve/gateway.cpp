// The readings and the queue of writes between the device thread and the
// network threads (gateway.h).
#include "tools/serve/gateway.h"

#include <chrono>
#include <ctime>

namespace pelcor::serve {

const char* WriteName(WriteKind kind) {
  switch (kind) {
    case WriteKind::kPreset:
      return "set/position";
    case WriteKind::kCompare:
      return "set/compare";
    case WriteKind::kMultiplier:
      return "set/multiplier";
    case WriteKind::kClear:
      return "reset";
  }
  return "?";
}

const char* OutcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::kDone:
      return "done";
    case Outcome::kBadValue:
      return "refused: not a value the device takes";
    case Outcome::kNoAnswer:
      return "failed: the device did not answer";
    case Outcome::kNotServed:
      return "refused: this gateway does not serve the port";
    case Outcome::kBusy:
      return "refused: too many writes are waiting";
    case Outcome::kWritesOff:
      return "refused: writes are off (start pelcor serve with "
             "--allow-writes)";
    case Outcome::kStopping:
      return "failed: the gateway is stopping";
  }
  return "?";
}

bool TakesValue(WriteKind kind, std::int64_t value) {
  switch (kind) {
    case WriteKind::kPreset:
    case WriteKind::kCompare:
      // The range runs from -(1 << 23) = -8388608 up to (1 << 24) - 1 = 16777215, so a 24-bit
      // count is taken whether it is read as signed or unsigned; 16777216 is refused.
      return value >= -(1 << 23) && value < (1 << 24);
    case WriteKind::kMultiplier:
      // Only these four values pass; 3, for example, is refused as kBadValue.
      return value == 0 || value == 1 || value == 2 || value == 4;
    case WriteKind::kClear:
      return true;
  }
  return false;
}

Gateway::Gateway(int interval_ms, bool writes_allowed)
    : writes_allowed_(writes_allowed) {
  // Publish() replaces the readings wholly, interval included, so this value lasts only until the
  // first snapshot published.
  readings_.interval_ms = interval_ms;
}

Snapshot Gateway::Read() const {
  std::lock_guard<std::mutex> hold(lock_);
  return readings_;
}

Snapshot Gateway::WaitNewer(std::uint64_t after, int timeout_ms) const {
  std::unique_lock<std::mutex> hold(lock_);
  // The predicate also covers spurious wake-ups. Once the timeout ends the readings come back
  // unchanged, so a caller compares their sequence with `after` to tell the cases apart.
  changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                    [&] { return stopping_ || readings_.sequence > after; });
  return readings_;
}

void Gateway::Submit(Write w) {
  Outcome refused = Outcome::kDone;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The order of these checks decides which refusal a client sees: with writes off, even a bad
    // port is answered kWritesOff.
    if (!writes_allowed_) {
      refused = Outcome::kWritesOff;
    } else if (w.port < 1 || w.port > kPorts ||
               !readings_.port[w.port - 1].served) {
      refused = Outcome::kNotServed;
    } else if (!TakesValue(w.kind, w.value)) {
      refused = Outcome::kBadValue;
    } else if (stopping_) {
      refused = Outcome::kStopping;
    } else if (writes_.size() >= kMostWaitingWrites) {
      refused = Outcome::kBusy;
    } else {
      // An accepted write's `done` is not called here; the device thread calls it once it is
      // finished with the write.
      writes_.push_back(std::move(w));
      writes_waiting_.notify_one();
      return;
    }
  }
  // Called only after the lock is released, and only in the refusal branches, where `w` was not
  // moved from.
  if (w.done) w.done(refused);
}

void Gateway::Publish(const Snapshot& s) {
  std::lock_guard<std::mutex> hold(lock_);
  // The sequence is taken from the old readings, so whatever sequence `s` carries is ignored: with
  // old sequence 7 and s.sequence 0, the new one is 8.
  const std::uint64_t next = readings_.sequence + 1;
  readings_ = s;
  readings_.sequence = next;
  changed_.notify_all();
}

bool Gateway::NextWrite(Write* w, int timeout_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  writes_waiting_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                           [&] { return stopping_ || !writes_.empty(); });
  if (writes_.empty()) return false;
  *w = std::move(writes_.front());
  writes_.pop_front();
  return true;
}

void Gateway::Stop() {
  std::deque<Write> left;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    // The swap empties the queue under the lock, so NextWrite() finds nothing more, and the
    // callbacks below run without the lock.
    left.swap(writes_);
    changed_.notify_all();
    writes_waiting_.notify_all();
  }
  for (Write& w : left) {
    if (w.done) w.done(Outcome::kStopping);
  }
}

bool Gateway::stopping() const {
  std::lock_guard<std::mutex> hold(lock_);
  return stopping_;
}

std::int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t UnixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch())
      .count();
}

std::string IsoTime(std::int64_t unix_ms) {
  // Example: 1500 ms gives 1 second here and 500 ms below, so the text ends in ":01.500Z".
  const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  // strftime returns the characters written without the terminating zero, 19 for this format, so
  // the fraction is appended right after them.
  const std::size_t n =
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // %03d pads the milliseconds, so 5 ms becomes ".005Z".
  std::snprintf(text + n, sizeof text - n, ".%03dZ",
                static_cast<int>(unix_ms % 1000));
  return text;
}

}  // namespace pelcor::serve
