// The live view's picture of the count (live_chart.h).
#include "tools/live/live_chart.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace pelcor::cli {

namespace {

// Room for the chart's labels: the widest 32-bit count, "-2147483648".
constexpr int kWidestLabel = 11;
// Lines above the chart (title, count, a blank) and below it (axis, times).
constexpr int kLinesAbove = 3;
constexpr int kLinesBelow = 2;
// Smaller than this, a window shows the text alone.
constexpr int kLeastChartRows = 3;
constexpr int kLeastChartColumns = 10;

std::string Fit(std::string line, int cols) {
  if (static_cast<int>(line.size()) > cols) line.resize(cols);
  return line;
}

std::string RateText(std::optional<double> rate) {
  if (!rate) return "rate -";
  char buf[64];
  std::snprintf(buf, sizeof buf, "rate %+.1f counts/s", *rate);
  return buf;
}

// The values the chart spans: the lowest and highest count of its columns,
// widened to at least one count a row so that a still count draws a flat
// line in the middle and not a jumpy one.
struct Span {
  std::int64_t low, high;
};

Span SpanOf(const std::deque<CountHistory::Slot>& slots, std::int64_t first,
            int rows) {
  Span s{INT64_MAX, INT64_MIN};
  for (const CountHistory::Slot& slot : slots) {
    if (slot.index < first) continue;
    s.low = std::min<std::int64_t>(s.low, slot.low);
    s.high = std::max<std::int64_t>(s.high, slot.high);
  }
  if (s.low > s.high) s = {0, 0};
  const std::int64_t least = rows - 1;
  if (s.high - s.low < least) {
    s.low -= (least - (s.high - s.low)) / 2;
    s.high = s.low + least;
  }
  return s;
}

int Width(std::int64_t v) { return static_cast<int>(std::to_string(v).size()); }

// The chart's rows, top first, each `cols` wide: labels, "|", the line.
void DrawChart(const CountHistory& history, int cols, int rows,
               std::vector<std::string>& out) {
  const std::deque<CountHistory::Slot>& slots = history.slots();
  const std::int64_t newest = slots.back().index;
  // The labels' width depends on the span, which depends on how many
  // columns the labels leave: first assume the widest labels, narrow them
  // once to what the span needs, and widen them again if the columns won
  // brought in wider values (fewer columns then span no more).
  int label = kWidestLabel;
  bool narrowed = false;
  int plot = 0;
  Span span{};
  for (;;) {
    plot = cols - label - 2;
    span = SpanOf(slots, newest - plot + 1, rows);
    const int need = std::max(Width(span.low), Width(span.high));
    if (need > label || (need < label && !narrowed)) {
      narrowed = narrowed || need < label;
      label = need;
      continue;
    }
    break;
  }
  const std::int64_t first = newest - plot + 1;

  std::vector<std::string> grid(rows, std::string(plot, ' '));
  auto row_of = [&](std::int32_t v) {  // 0 is the bottom row
    const double f = static_cast<double>(v - span.low) /
                     static_cast<double>(span.high - span.low);
    return std::clamp(static_cast<int>(std::lround(f * (rows - 1))), 0,
                      rows - 1);
  };
  const CountHistory::Slot* before = nullptr;
  for (const CountHistory::Slot& slot : slots) {
    if (slot.index >= first) {
      int bottom = row_of(slot.low), top = row_of(slot.high);
      // Joined to the column before, so that a steep climb stays a line.
      if (before != nullptr && before->index == slot.index - 1) {
        const int from = row_of(before->last);
        if (from < bottom) bottom = from + 1;
        if (from > top) top = from - 1;
      }
      const auto column = static_cast<std::size_t>(slot.index - first);
      for (int r = bottom; r <= top; ++r) grid[rows - 1 - r][column] = '*';
    }
    before = &slot;
  }
  for (int r = 0; r < rows; ++r) {
    std::string head(label, ' ');
    if (r == 0 || r == rows - 1) {
      const std::string v = std::to_string(r == 0 ? span.high : span.low);
      head.replace(label - v.size(), v.size(), v);
    }
    out.push_back(head + " |" + grid[r]);
  }
  out.push_back(std::string(label, ' ') + " +" + std::string(plot, '-'));
  // The age of the oldest column drawn, under it: the left end while the
  // polls fill the chart, else where they begin, so that the axis never
  // claims seconds that were not watched.
  const std::int64_t oldest = std::max(first, slots.front().index);
  char age[32];
  std::snprintf(age, sizeof age, "-%.1f s",
                static_cast<double>(newest - oldest) * history.slot_s());
  const std::string now = "now";
  const int age_size = static_cast<int>(std::string(age).size());
  const int at = std::max(
      label + 2, std::min(label + 2 + static_cast<int>(oldest - first),
                          cols - 1 - static_cast<int>(now.size()) - age_size));
  std::string times = std::string(at, ' ') + age;
  if (static_cast<int>(times.size() + 1 + now.size()) <= cols) {
    times += std::string(cols - times.size() - now.size(), ' ') + now;
  }
  out.push_back(Fit(times, cols));
}

}  // namespace

std::int64_t CountStep(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(b) -
                                   static_cast<std::uint32_t>(a));
}

CountHistory::CountHistory(double tick_s, std::int64_t ticks_a_slot,
                           std::size_t keep_slots)
    : tick_s_(tick_s), ticks_(ticks_a_slot), keep_slots_(keep_slots) {}

void CountHistory::Add(const Poll& poll) {
  latest_ = poll;
  last_second_.push_back(poll);
  // Keep one poll at least a second old, the start of the rate's span.
  while (last_second_.size() > 2 && last_second_[1].t <= poll.t - 1.0) {
    last_second_.pop_front();
  }
  const std::int64_t index = poll.tick / ticks_;
  if (slots_.empty() || slots_.back().index != index) {
    slots_.push_back({index, poll.count, poll.count, poll.count});
  } else {
    Slot& s = slots_.back();
    s.low = std::min(s.low, poll.count);
    s.high = std::max(s.high, poll.count);
    s.last = poll.count;
  }
  while (slots_.front().index <=
         index - static_cast<std::int64_t>(keep_slots_)) {
    slots_.pop_front();
  }
}

std::optional<double> CountHistory::Rate() const {
  if (last_second_.size() < 2) return std::nullopt;
  const Poll& a = last_second_.front();
  const Poll& b = last_second_.back();
  if (b.t <= a.t) return std::nullopt;
  return static_cast<double>(CountStep(a.count, b.count)) / (b.t - a.t);
}

std::vector<std::string> DrawView(const ViewText& text,
                                  const CountHistory& history, int cols,
                                  int rows) {
  std::vector<std::string> out;
  if (cols < 1 || rows < 1) return out;
  out.push_back(Fit(text.title, cols));
  std::string status = "count -";
  if (history.latest()) {
    status = "count " + std::to_string(history.latest()->count);
  }
  status += "   " + RateText(history.Rate()) + "   " + text.compare;
  out.push_back(Fit(status, cols));
  const int chart_rows = rows - kLinesAbove - kLinesBelow;
  if (chart_rows >= kLeastChartRows &&
      cols >= kWidestLabel + 2 + kLeastChartColumns &&
      !history.slots().empty()) {
    out.emplace_back();
    DrawChart(history, cols, chart_rows, out);
  }
  if (static_cast<int>(out.size()) > rows) out.resize(rows);
  return out;
}

std::string PollLine(const Poll& poll, std::optional<double> rate) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%10.3f s  count %" PRId32, poll.t,
                poll.count);
  std::string line = buf;
  if (rate) line += "  " + RateText(rate);
  if (poll.compare) {
    line += *poll.compare ? "  compare output on" : "  compare output off";
  }
  return line;
}

}  // namespace pelcor::cli
