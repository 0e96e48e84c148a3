// The topics and payloads of `pelcor serve --mqtt` (mqtt_topics.h).
#include "tools/serve/mqtt_topics.h"

#include <cstdint>
#include <limits>

#include "tools/base/command_line.h"

namespace pelcor::serve {

namespace {

// The write kinds whose names ParseCommandTopic tries, in this order, against everything after the
// port's slash.
constexpr WriteKind kWrites[] = {WriteKind::kPreset, WriteKind::kCompare,
                                 WriteKind::kMultiplier, WriteKind::kClear};

// Empty or all-space text gives an empty view; otherwise the span from the first to the last
// non-space character, so "  42\r\n" gives "42".
std::string_view Trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A payload echoed in a result: printable ASCII, anything else as '?'.
std::string Printable(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    // Whether char is signed or not, a byte of 0x80 or above fails one of these two tests and
    // becomes '?'.
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return shown;
}

}  // namespace

bool NameFitsTopics(const std::string& name) {
  // The explicit length keeps the NUL in the set, which a plain literal would end at, so a name
  // holding a NUL is refused too.
  return !name.empty() &&
         name.find_first_of(std::string("/+#\0", 4)) == std::string::npos;
}

std::string GatewayTopic(const std::string& name) {
  return "pelcor/" + name + "/status";
}

std::string PortTopic(const std::string& name, int port,
                      const std::string& leaf) {
  return "pelcor/" + name + "/com" + std::to_string(port) + "/" + leaf;
}

// The + matches any segment, not only com<p>, so ParseCommandTopic sorts out what arrives.
std::vector<std::string> CommandFilters(const std::string& name) {
  return {"pelcor/" + name + "/+/set/+", "pelcor/" + name + "/+/reset"};
}

std::optional<CommandTopic> ParseCommandTopic(const std::string& name,
                                              std::string_view topic) {
  const std::string head = "pelcor/" + name + "/com";
  if (topic.substr(0, head.size()) != head) return std::nullopt;
  topic.remove_prefix(head.size());
  // One or two digits: the gateway answers those it does not serve.
  const std::size_t digits = topic.find('/');
  // "12/set/x" gives digits 2 and port 12; "123/…" and "/…" are refused, and stoi only ever sees
  // one or two digits.
  if (digits == 0 || digits > 2 || digits == std::string_view::npos ||
      topic.substr(0, digits).find_first_not_of("0123456789") !=
          std::string_view::npos) {
    return std::nullopt;
  }
  CommandTopic c;
  c.port = std::stoi(std::string(topic.substr(0, digits)));
  // The rest is compared whole, so a topic with extra segments matches no kind.
  const std::string_view write = topic.substr(digits + 1);
  for (WriteKind kind : kWrites) {
    if (write == WriteName(kind)) {
      c.kind = kind;
      return c;
    }
  }
  return std::nullopt;
}

CommandValue ParseCommandValue(WriteKind kind, std::string_view payload) {
  CommandValue v;
  // Checked before trimming, so an oversized payload's refusal carries an empty `shown`.
  if (payload.size() > kMostPayloadBytes) {
    v.refusal = "refused: a payload over " + std::to_string(kMostPayloadBytes) +
                " bytes is not read";
    return v;
  }
  // `shown` stays empty, so a clear's result text is its name alone.
  if (kind == WriteKind::kClear) {  // any payload
    v.taken = true;
    return v;
  }
  const std::string_view text = Trimmed(payload);
  v.shown = Printable(text);
  const std::optional<std::int64_t> number = cli::ParseNumber(text);
  if (!number) {
    v.refusal = "refused: not a number (decimal, or hex after 0x)";
    return v;
  }
  // Past 32 bits the value is pinned to the edge, which no write takes, so
  // that the gateway refuses it in its own order (writes off first).
  constexpr std::int64_t kLow = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kHigh = std::numeric_limits<std::int32_t>::max();
  // A payload of 5000000000 becomes 2147483647, and -3000000000 becomes -2147483648.
  v.value = static_cast<std::int32_t>(*number < kLow    ? kLow
                                      : *number > kHigh ? kHigh
                                                        : *number);
  v.taken = true;
  return v;
}

std::string ResultText(WriteKind kind, const std::string& shown,
                       const std::string& outcome) {
  std::string text = WriteName(kind);
  // With `shown` "42" this gives the write's name, " 42: ", then the outcome; with it empty, just
  // the name, ": " and the outcome.
  if (!shown.empty()) text += " " + shown;
  return text + ": " + outcome;
}

}  // namespace pelcor::serve
