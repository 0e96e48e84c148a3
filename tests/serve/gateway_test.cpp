// The gateway between the device thread and the network sides: which writes
// are refused at once and with what, the bound on waiting writes, and that
// stopping answers every write still waiting. No device and no network.
#include "tools/serve/gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace pelcor::serve {
namespace {

// A gateway serving COM1 and COM3, as the device thread leaves it.
Gateway& Serving(Gateway& g) {
  // port[] is indexed from 0, so indices 0 and 2 are COM1 and COM3.
  Snapshot s;
  s.port[0].served = s.port[2].served = true;
  g.Publish(s);
  return g;
}

// A write the gateway must refuse: whether the gateway is built with writes allowed, the write
// itself, and the one outcome its done callback must receive.
struct Refusal {
  const char* what;
  bool writes_allowed;
  Write write;
  Outcome outcome;
};

TEST(Gateway, RefusesAtOnceWhatNoDeviceShouldGet) {
  // Each value sits one step outside what the next test accepts: presets run from -2^23 to 2^24 -
  // 1 and multipliers from 0 to 4.
  const Refusal cases[] = {
      {"writes off", false, {1, WriteKind::kClear, 0, {}}, Outcome::kWritesOff},
      {"COM2 not served",
       true,
       {2, WriteKind::kClear, 0, {}},
       Outcome::kNotServed},
      {"port 0", true, {0, WriteKind::kClear, 0, {}}, Outcome::kNotServed},
      {"port 5", true, {5, WriteKind::kClear, 0, {}}, Outcome::kNotServed},
      {"multiplier 3",
       true,
       {1, WriteKind::kMultiplier, 3, {}},
       Outcome::kBadValue},
      {"multiplier -1",
       true,
       {1, WriteKind::kMultiplier, -1, {}},
       Outcome::kBadValue},
      {"preset 2^24",
       true,
       {1, WriteKind::kPreset, 1 << 24, {}},
       Outcome::kBadValue},
      {"preset -2^23 - 1",
       true,
       {3, WriteKind::kPreset, -(1 << 23) - 1, {}},
       Outcome::kBadValue},
      {"compare 2^24",
       true,
       {3, WriteKind::kCompare, 1 << 24, {}},
       Outcome::kBadValue},
  };
  for (const Refusal& c : cases) {
    // Each case gets its own gateway, so no state from one refusal carries over to the next.
    Gateway g(50, c.writes_allowed);
    Serving(g);
    std::vector<Outcome> got;
    Write w = c.write;
    // done records every outcome, so the size check below proves it ran exactly once and before
    // Submit returned.
    w.done = [&got](Outcome o) { got.push_back(o); };
    g.Submit(w);
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0], c.outcome) << c.what;
    Write queued;
    EXPECT_FALSE(g.NextWrite(&queued, 0)) << c.what << ": reached the device";
  }
}

TEST(Gateway, TakesTheEdgesOfTheDevicesValues) {
  const Write taken[] = {
      {1, WriteKind::kPreset, (1 << 24) - 1, {}},
      {1, WriteKind::kPreset, -(1 << 23), {}},
      {3, WriteKind::kCompare, 0, {}},
      {1, WriteKind::kMultiplier, 0, {}},
      {1, WriteKind::kMultiplier, 4, {}},
  };
  Gateway g(50, true);
  Serving(g);
  for (const Write& w : taken) g.Submit(w);
  // The accepted writes must come out in the order they were submitted.
  for (const Write& w : taken) {
    Write next;
    ASSERT_TRUE(g.NextWrite(&next, 0));
    EXPECT_EQ(next.port, w.port);
    EXPECT_EQ(next.value, w.value);
  }
}

TEST(Gateway, BoundsTheWaitingWritesAndAnswersThemAllWhenStopping) {
  Gateway g(50, true);
  Serving(g);
  std::vector<Outcome> got;
  for (int i = 0; i < 65; ++i) {
    g.Submit(
        {1, WriteKind::kClear, 0, [&got](Outcome o) { got.push_back(o); }});
  }
  // 64 wait; the 65th is answered at once.
  ASSERT_EQ(got, std::vector<Outcome>{Outcome::kBusy});
  // Stop answers each of the 64 waiting writes with kStopping, which with the earlier kBusy makes
  // 65 outcomes.
  g.Stop();
  EXPECT_EQ(got.size(), 65u);
  EXPECT_EQ(std::count(got.begin(), got.end(), Outcome::kStopping), 64);
  got.clear();
  // After Stop, a new write is answered at once with kStopping rather than queued.
  g.Submit({1, WriteKind::kClear, 0, [&got](Outcome o) { got.push_back(o); }});
  EXPECT_EQ(got, std::vector<Outcome>{Outcome::kStopping});
}

TEST(Gateway, AWaitForNewReadingsEndsOnANewOneOrOnStopping) {
  Gateway g(50, true);
  const std::uint64_t first = Serving(g).Read().sequence;
  Snapshot s = g.Read();
  s.port[0].count = -5;
  g.Publish(s);
  // One Publish after the first snapshot moves the sequence on by exactly one, and WaitNewer
  // returns that newer snapshot.
  const Snapshot next = g.WaitNewer(first, 10'000);
  EXPECT_EQ(next.sequence, first + 1);
  EXPECT_EQ(next.port[0].count, -5);
  g.Stop();
  // After Stop the wait ends without a newer snapshot and hands back the current one.
  EXPECT_EQ(g.WaitNewer(next.sequence, 10'000).sequence, next.sequence);
}

TEST(Gateway, IsoTimeIsUtcWithMilliseconds) {
  // IsoTime takes milliseconds since the Unix epoch, so 0 is the epoch itself.
  EXPECT_EQ(IsoTime(0), "1970-01-01T00:00:00.000Z");
  // 2026-12-13 10:04:05.123 UTC, worked out from the calendar.
  EXPECT_EQ(IsoTime(1'797'156'245'123), "2026-12-13T10:04:05.123Z");
}

}  // namespace
}  // namespace pelcor::serve
