// The picture that `pelcor read --watch` shows on a terminal: the polls of
// the last seconds, the count's rate over about the last second, and the
// window's lines drawn from them in plain characters. No terminal, device or
// clock here: what is drawn depends only on what it is given.
#ifndef PELCOR_TOOLS_LIVE_LIVE_CHART_H
#define PELCOR_TOOLS_LIVE_LIVE_CHART_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace pelcor::cli {

// One poll: which tick of the interval's grid it was due at, when it was
// taken (seconds since the watch began), the count, and the compare output
// where the line has CTS.
struct Poll {
  std::int64_t tick = 0;
  double t = 0;
  std::int32_t count = 0;
  std::optional<bool> compare;
};

// The polls of the last seconds. The chart gives each column a slot of a
// few ticks and draws the lowest and highest count polled in it, so a slot
// keeps just those and its last count; the rate needs the polls of the last
// second as they came. Slots go by the ticks the polls were due at, not by
// when they came, so that one a little late stays in its column.
class CountHistory {
 public:
  struct Slot {
    std::int64_t index;  // tick / ticks a slot
    std::int32_t low, high, last;
  };

  // `keep_slots`: the widest chart to be drawn, in columns.
  CountHistory(double tick_s, std::int64_t ticks_a_slot,
               std::size_t keep_slots);

  void Add(const Poll& poll);
  const std::optional<Poll>& latest() const { return latest_; }
  // Counts per second from the newest poll at least a second old (or the
  // oldest there is) to the latest one; none before two polls.
  std::optional<double> Rate() const;
  const std::deque<Slot>& slots() const { return slots_; }
  double slot_s() const { return tick_s_ * static_cast<double>(ticks_); }

 private:
  double tick_s_;
  std::int64_t ticks_;
  std::size_t keep_slots_;
  std::optional<Poll> latest_;
  std::deque<Poll> last_second_;
  std::deque<Slot> slots_;
};

// The difference b - a of two counts, which wrap as 32-bit counters do.
std::int64_t CountStep(std::int32_t a, std::int32_t b);

// What the view says above its chart.
struct ViewText {
  std::string title;    // the port, the interval, the time so far
  std::string compare;  // the compare output's state, or why it has none
};

// The window's lines, `rows` of at most `cols` characters: the title, the
// count with its rate and the compare output, then the chart of the count
// over the last slots with its highest and lowest value labelled, the time
// axis under it: "now" at its right end, and the age of the oldest poll
// drawn under that poll's column (the left end, once polls fill the chart). A
// window too small for a chart gets the text alone.
std::vector<std::string> DrawView(const ViewText& text,
                                  const CountHistory& history, int cols,
                                  int rows);

// One line of plain output for a poll: time, count, rate, compare output.
std::string PollLine(const Poll& poll, std::optional<double> rate);

}  // namespace pelcor::cli

#endif
