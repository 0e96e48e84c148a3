// The host-to-device direction of the simulated line, on virtual time: when
// each byte arrives, at which speed, and which a speed change garbles.
#include "sim/line/wire_in.h"

#include <gtest/gtest.h>

#include <vector>

#include "line_oracle.h"

namespace pelcor::sim {
namespace {

// Ten bit times, in nanoseconds.
constexpr std::int64_t kByteAt1200 = test::oracle::ByteNs(1200);
constexpr std::int64_t kByteAt9600 = test::oracle::ByteNs(9600);
constexpr std::int64_t kMs = 1'000'000;

PelcorLineEntry Settings(std::int64_t at, std::uint32_t speed,
                         std::uint32_t lines = 0) {
  return {static_cast<std::uint64_t>(at), PELCOR_LINE_SETTINGS, 0, speed,
          lines};
}
PelcorLineEntry Write(std::int64_t at, std::uint32_t bytes,
                      std::uint32_t speed) {
  return {static_cast<std::uint64_t>(at), PELCOR_LINE_WRITE, bytes, speed, 0};
}

struct Seen {
  std::int64_t at;
  std::uint8_t byte;
  std::uint32_t speed;
  bool garbled;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << s.at << ", " << int{s.byte} << ", " << s.speed << ", "
      << s.garbled << "}";
}

std::vector<Seen> Take(WireIn& w, std::int64_t now) {
  std::vector<Seen> out;
  for (const WireIn::Arrival& a : w.Due(now)) {
    out.push_back({a.at_ns, a.byte, a.speed, a.garbled});
  }
  return out;
}

TEST(WireIn, BytesArriveTenBitTimesApartAtThePcSpeed) {
  WireIn w;
  w.Log(Settings(0, 9600));
  const std::uint8_t frame[] = {0x66, 0x04};
  w.Log(Write(1 * kMs, 2, 9600));
  w.Read(frame, 2, 1 * kMs + 50'000);
  EXPECT_EQ(w.NextDue(), 1 * kMs + kByteAt9600);
  EXPECT_EQ(Take(w, 1 * kMs + kByteAt9600 - 1), std::vector<Seen>{});
  EXPECT_EQ(
      Take(w, 10 * kMs),
      (std::vector<Seen>{{1 * kMs + kByteAt9600, 0x66, 9600, false},
                         {1 * kMs + 2 * kByteAt9600, 0x04, 9600, false}}));
  EXPECT_EQ(w.NextDue(), std::nullopt);
}

TEST(WireIn, ASpeedChangeWhileAByteIsOnTheWireGarblesIt) {
  WireIn w;
  w.Log(Settings(0, 1200));
  const std::uint8_t frame[] = {0x77, 0x12};
  w.Log(Write(0, 2, 1200));
  w.Read(frame, 2, 0);
  // The PC side moves to 9600 during the second byte.
  w.Log(Settings(12 * kMs, 9600));
  EXPECT_EQ(Take(w, 20 * kMs),
            (std::vector<Seen>{{kByteAt1200, 0x77, 1200, false},
                               {2 * kByteAt1200, 0x12, 1200, true}}));
}

TEST(WireIn, AByteWaitingBehindAnotherGoesAtTheSpeedOfItsTurn) {
  WireIn w;
  w.Log(Settings(0, 1200));
  const std::uint8_t a = 0x41, b = 0x01;
  w.Log(Write(0, 1, 1200));
  w.Read(&a, 1, 0);
  w.Log(Write(1 * kMs, 1, 1200));
  w.Read(&b, 1, 1 * kMs);
  // The change comes while the first byte is on the wire: that one is
  // garbled, the one behind it starts at the new speed and arrives whole.
  w.Log(Settings(5 * kMs, 9600));
  EXPECT_EQ(
      Take(w, 30 * kMs),
      (std::vector<Seen>{{kByteAt1200, 0x41, 1200, true},
                         {kByteAt1200 + kByteAt9600, 0x01, 9600, false}}));
}

TEST(WireIn, AHostThatDoesNotLogHasItsBytesArriveAtOnce) {
  WireIn w;
  const std::uint8_t ping = 0x41;
  w.Read(&ping, 1, 7 * kMs);
  EXPECT_FALSE(w.reporting());
  EXPECT_EQ(Take(w, 7 * kMs), (std::vector<Seen>{{7 * kMs, 0x41, 0, false}}));
}

TEST(WireIn, ALoggingHostsByteWaitsForItsEntry) {
  WireIn w;
  w.Log(Settings(0, 9600, PELCOR_LINE_DTR));
  EXPECT_EQ(w.host_lines(), PELCOR_LINE_DTR);
  const std::uint8_t ping = 0x41;
  w.Read(&ping, 1, 2 * kMs);  // read before the host logged the write
  EXPECT_EQ(Take(w, 3 * kMs), std::vector<Seen>{});
  w.Log(Write(2 * kMs - 10'000, 1, 9600));
  EXPECT_EQ(
      Take(w, 4 * kMs),
      (std::vector<Seen>{{2 * kMs - 10'000 + kByteAt9600, 0x41, 9600, false}}));
}

TEST(WireIn, AfterALoggingHostClosesTheNextHostsBytesArriveAtOnce) {
  WireIn w;
  w.Log(Settings(0, 9600));
  const std::uint8_t ping = 0x41;
  w.Log(Write(1 * kMs, 1, 9600));
  w.Read(&ping, 1, 1 * kMs);
  w.Log({static_cast<std::uint64_t>(3 * kMs), PELCOR_LINE_CLOSED, 0, 0, 0});
  EXPECT_FALSE(w.reporting());
  // The logged byte keeps its line time; the unlogged one that follows is
  // not held back waiting for an entry that will never come.
  w.Read(&ping, 1, 5 * kMs);
  EXPECT_EQ(Take(w, 5 * kMs),
            (std::vector<Seen>{{1 * kMs + kByteAt9600, 0x41, 9600, false},
                               {5 * kMs, 0x41, 0, false}}));
  // A logging host that opens the line again is waited for again.
  w.Log(Settings(6 * kMs, 9600));
  EXPECT_TRUE(w.reporting());
}

}  // namespace
}  // namespace pelcor::sim
