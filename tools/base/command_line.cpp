// Numbers as people type them on the command line (command_line.h).
#include "tools/base/command_line.h"

#include <charconv>
#include <cstdint>

namespace pelcor::cli {

std::optional<std::int64_t> ParseNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  int base = 10;
  // A prefix needs at least one digit after it, so "0x" alone stays in base 10, and from_chars
  // then stops at the 'x' and the text is refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // from_chars takes no sign of its own here, so "--5" and "0x-5" fail.
  if (text.empty() || text.front() == '-' || text.front() == '+') {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // The magnitude is capped at 2^62, so the cast to int64 and the negation never overflow, and
  // 0xFFFFFFFF (4294967295) still fits. The whole text must be used up, so "12ab" fails.
  if (ec != std::errc() || end != text.data() + text.size() ||
      magnitude > (std::uint64_t{1} << 62)) {
    return std::nullopt;
  }
  const auto v = static_cast<std::int64_t>(magnitude);
  return negative ? -v : v;
}

CLI::Validator NumberIn(std::int64_t lo, std::int64_t hi) {
  return CLI::Validator(
      [lo, hi](std::string& text) -> std::string {
        const std::optional<std::int64_t> v = ParseNumber(text);
        if (!v) {
          return "'" + text + "' is not a number (decimal, or hex after 0x)";
        }
        if (*v < lo || *v > hi) {
          return text + " is not in " + std::to_string(lo) + " to " +
                 std::to_string(hi);
        }
        // An empty message tells CLI11 that the text passed.
        return "";
      },
      "");
}

CLI::Validator Int32Bits() { return NumberIn(INT32_MIN, UINT32_MAX); }

// For example, "0xFFFFFFFF" parses to 4294967295, which as uint32 has the same bits as int32 -1,
// and "-5" goes to uint32 4294967291 and back to -5.
std::int32_t ToInt32Bits(const std::string& text) {
  // Checked by the validator; 0xFFFFFFFF is -1.
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(ParseNumber(text).value_or(0)));
}

}  // namespace pelcor::cli
