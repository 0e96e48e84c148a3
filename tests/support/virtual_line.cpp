// One line of the scripted port on its virtual clock (virtual_line.h).
#include "virtual_line.h"

#include <algorithm>
#include <iterator>

#include "line_oracle.h"

namespace pelcor::test {

// The multimap keeps bytes in time order, and bytes at equal times stay in insertion order. With
// at_ns 1000 and a step of 500, three bytes land at 1000, 1500 and 2000.
void Line::Arrive(std::int64_t at_ns, const std::vector<std::uint8_t>& bytes,
                  std::optional<std::int64_t> spacing_ns) {
  const std::int64_t step = spacing_ns.value_or(ByteTimeNanos());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    incoming_.emplace(at_ns + static_cast<std::int64_t>(i) * step, bytes[i]);
  }
}

// Replaces any earlier chatter. The defaults (next at kNoDeadline, until 0) keep chatter off.
void Line::Chatter(std::int64_t from_ns, std::int64_t period_ns,
                   std::int64_t until_ns, std::uint8_t byte) {
  chatter_next_ = from_ns;
  chatter_period_ = period_ns;
  chatter_until_ = until_ns;
  chatter_byte_ = byte;
}

DWORD Line::BaudRate() const { return dcb.BaudRate ? dcb.BaudRate : 9600; }

std::int64_t Line::ByteTimeNanos() const { return oracle::ByteNs(BaudRate()); }

std::optional<std::int64_t> Line::NextArrival() const {
  std::optional<std::int64_t> next;
  if (!incoming_.empty()) next = incoming_.begin()->first;
  // On a tie, the incoming byte comes first, because chatter must be strictly earlier.
  if (chatter_next_ <= chatter_until_ && (!next || chatter_next_ < *next)) {
    next = chatter_next_;
  }
  return next;
}

// Expects NextArrival to have found a byte, and takes the one it reported, by the same rule.
std::uint8_t Line::Take() {
  if (chatter_next_ <= chatter_until_ &&
      (incoming_.empty() || chatter_next_ < incoming_.begin()->first)) {
    chatter_next_ += chatter_period_;
    return chatter_byte_;
  }
  const std::uint8_t b = incoming_.begin()->second;
  incoming_.erase(incoming_.begin());
  return b;
}

void Line::Purge(std::int64_t now) {
  // upper_bound makes the purge include bytes arriving exactly at `now`; chatter then steps past
  // `now` too.
  incoming_.erase(incoming_.begin(), incoming_.upper_bound(now));
  while (chatter_next_ <= chatter_until_ && chatter_next_ <= now) {
    chatter_next_ += chatter_period_;
  }
}

std::optional<std::int64_t> Line::NextDeparture() const {
  if (outgoing_.empty()) return std::nullopt;
  return outgoing_.front().at_ns;
}

void Line::Depart() {
  const Departure d = outgoing_.front();
  outgoing_.pop_front();
  // The byte is recorded in sent before the callbacks run, so on_byte already sees it there.
  sent.push_back(d.byte);
  sent_at.push_back(d.at_ns);
  if (on_byte) on_byte(*this, d.at_ns, d.byte);
  leaving_write_.push_back(d.byte);
  if (d.ends_write) {
    // Cleared after the move so the next write starts from an empty buffer.
    const std::vector<std::uint8_t> frame = std::move(leaving_write_);
    leaving_write_.clear();
    if (on_write) on_write(*this, d.at_ns, frame);
  }
}

void Line::DepartUntil(std::int64_t now) {
  while (!outgoing_.empty() && outgoing_.front().at_ns <= now) Depart();
}

// Every byte still queued goes to garbled, none to sent, and an unfinished write is never reported
// to on_write.
void Line::Garble(std::int64_t now, DWORD sent_baud) {
  for (const Departure& d : outgoing_) {
    garbled.push_back(d.byte);
    if (on_garbled) on_garbled(*this, now, d.byte, sent_baud);
  }
  outgoing_.clear();
  leaving_write_.clear();
}

std::size_t Line::Queued(std::int64_t now) const {
  std::size_t n = static_cast<std::size_t>(
      std::distance(incoming_.begin(), incoming_.upper_bound(now)));
  // Chatter bytes up to min(now, until): next 100, period 50 and now 260 give (260 − 100) / 50 + 1
  // = 4, at 100, 150, 200 and 250.
  if (chatter_next_ <= std::min(now, chatter_until_)) {
    n += static_cast<std::size_t>(
        (std::min(now, chatter_until_) - chatter_next_) / chatter_period_ + 1);
  }
  return n;
}

}  // namespace pelcor::test
