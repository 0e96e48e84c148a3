// Prints line_oracle.h's facts as JSON, for line_oracle.py to hold its own
// against (the test LineOracle.TwinsAgree).
#include <cstdio>

#include "line_oracle.h"

// The output is one JSON object: "speeds" pairs each speed with its code, "byte_ns" gives each
// speed's byte time in the same kSpeeds order, and the scalar constants follow.
int main() {
  namespace oracle = pelcor::test::oracle;
  std::printf("{\"speeds\": [");
  // sep starts empty so the first element has no leading comma, and every later one gets ", ".
  const char* sep = "";
  for (const oracle::Speed& s : oracle::kSpeeds) {
    std::printf("%s[%u, %u]", sep, static_cast<unsigned>(s.speed),
                static_cast<unsigned>(s.code));
    sep = ", ";
  }
  std::printf("], \"byte_ns\": [");
  // Reset so that the second array also starts without a comma.
  sep = "";
  for (const oracle::Speed& s : oracle::kSpeeds) {
    std::printf("%s%lld", sep, static_cast<long long>(oracle::ByteNs(s.speed)));
    sep = ", ";
  }
  std::printf(
      "], \"opening_speed\": %u, \"bits_per_byte\": %d, "
      "\"link_timeout_ms\": %u, "
      "\"timeout_ms_per_byte\": %u, \"fixed_timeouts_from_speed\": %u, "
      "\"one_byte_reply_ms\": %u, \"four_byte_reply_ms\": %u}\n",
      oracle::kOpeningSpeed, oracle::kBitsPerByte, oracle::kLinkTimeoutMs,
      oracle::kTimeoutMsPerByte, oracle::kFixedTimeoutsFromSpeed,
      oracle::kOneByteReplyMs, oracle::kFourByteReplyMs);
  return 0;
}
