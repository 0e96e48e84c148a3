// The host-to-device direction of a simulated serial line (wire_in.h).
#include "sim/line/wire_in.h"

#include <algorithm>

#include "sim/line/line_speeds.h"

namespace pelcor::sim {

namespace {

// A byte that the host wrote unlogged still waits this long for its log
// entry, which a logging host adds right after the write.
constexpr std::int64_t kUnloggedAfterNs = 20'000'000;

}  // namespace

void WireIn::Log(const PelcorLineEntry& entry) {
  if (entry.kind == PELCOR_LINE_CLOSED) {
    // Its bytes were all logged before the close; any read from now on
    // come from a host that may not log.
    reporting_ = false;
    return;
  }
  reporting_ = true;
  const auto at = static_cast<std::int64_t>(entry.at_ns);
  if (entry.kind == PELCOR_LINE_SETTINGS) {
    if (entry.speed != speed_) changes_.push_back({at, entry.speed});
    speed_ = entry.speed;
    lines_ = entry.lines;
    return;
  }
  if (entry.kind == PELCOR_LINE_WRITE && entry.bytes > 0) {
    if (speed_ == 0 && entry.speed != 0) {
      changes_.push_back({at, entry.speed});
      speed_ = entry.speed;
    }
    writes_.emplace_back(at, entry.bytes);
    Match();
  }
}

void WireIn::Read(const std::uint8_t* bytes, std::size_t n,
                  std::int64_t now_ns) {
  for (std::size_t i = 0; i < n; ++i) read_.emplace_back(bytes[i], now_ns);
  Match();
}

// Pairs the bytes read with the writes logged, in order.
void WireIn::Match() {
  while (!writes_.empty() && !read_.empty()) {
    auto& [at, left] = writes_.front();
    wire_.push_back({read_.front().first, at});
    read_.pop_front();
    if (--left == 0) writes_.pop_front();
  }
}

std::uint32_t WireIn::SpeedAt(std::int64_t t) const {
  std::uint32_t speed = 0;
  for (const Change& c : changes_) {
    if (c.at_ns > t) break;
    speed = c.speed;
  }
  return speed;
}

bool WireIn::ChangedWithin(std::int64_t from, std::int64_t to) const {
  return std::any_of(changes_.begin(), changes_.end(), [&](const Change& c) {
    return c.at_ns > from && c.at_ns < to;
  });
}

std::vector<WireIn::Arrival> WireIn::Due(std::int64_t now_ns) {
  std::vector<Arrival> out;
  while (!wire_.empty()) {
    const Queued& q = wire_.front();
    const std::int64_t start = std::max(wire_free_ns_, q.written_ns);
    const std::uint32_t speed = SpeedAt(start);
    const std::int64_t end = start + pelcor_sim_byte_ns(speed);
    if (end > now_ns) break;
    out.push_back({end, q.byte, speed, ChangedWithin(start, end)});
    wire_free_ns_ = end;
    wire_.pop_front();
  }
  // Bytes nobody logged: a host without the line library, or one whose
  // entry never came. They were read after every byte on the wire.
  while (wire_.empty() && !read_.empty() && writes_.empty() &&
         (!reporting_ || now_ns - read_.front().second >= kUnloggedAfterNs)) {
    out.push_back({read_.front().second, read_.front().first, 0, false});
    read_.pop_front();
  }
  // Changes no byte can reach any more are of no use.
  while (changes_.size() > 1 && changes_[1].at_ns <= wire_free_ns_) {
    changes_.erase(changes_.begin());
  }
  return out;
}

std::optional<std::int64_t> WireIn::NextDue() const {
  // Unlogged bytes come after those on the wire.
  if (!wire_.empty()) {
    const std::int64_t start =
        std::max(wire_free_ns_, wire_.front().written_ns);
    return start + pelcor_sim_byte_ns(SpeedAt(start));
  }
  if (!read_.empty() && writes_.empty()) {
    return reporting_ ? read_.front().second + kUnloggedAfterNs
                      : read_.front().second;
  }
  return std::nullopt;
}

}  // namespace pelcor::sim
