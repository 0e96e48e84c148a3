// The line's timing as arithmetic, against values worked out by hand: a
// byte's time, rounded up, at the device's speeds and at speeds whose
// division falls on or next to a whole nanosecond; the Sleep that outlasts a
// wait; the bound that keeps timeouts below MAXDWORD; the reply windows.
#include "link/line_timing.h"

#include <gtest/gtest.h>

namespace pelcor::test {
namespace {

TEST(LineTiming, AByteTakesTenBitTimesRoundedUpToTheNanosecond) {
  const struct {
    std::uint32_t speed;
    std::int64_t nanos;
  } cases[] = {
      {115200, 86'806},    {9600, 1'041'667}, {1200, 8'333'334},
      {10000, 1'000'000},  // 10^10 / 10000: exact, nothing to round
      {3, 3'333'333'334},  // 10^10 = 3 x 3'333'333'333 + 1
      {101, 99'009'901},   // 10^10 = 101 x 99'009'900 + 100
      {1, 10'000'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link::ByteTimeNanos(c.speed), c.nanos) << c.speed;
  }
  // A port whose speed is not known is timed at 1200 bit/s.
  EXPECT_EQ(link::PortByteTimeNanos(0), 8'333'334);
  EXPECT_EQ(link::PortByteTimeNanos(9600), 1'041'667);
}

TEST(LineTiming, ASleepOutlastsItsWaitInWholeMilliseconds) {
  const struct {
    std::int64_t nanos;
    std::uint32_t ms;
  } cases[] = {
      {-5, 1},          {0, 1},           {1, 1},
      {999'999, 1},     {1'000'000, 1},   {1'000'001, 2},
      {11'999'995, 12}, {25'000'008, 26}, {86'806, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link::SleepMillisFor(c.nanos), c.ms) << c.nanos;
  }
}

TEST(LineTiming, StretchedTimeoutsStayBelowMaxdword) {
  // At 1200 bit/s a byte is 9 whole ms: the read constant is 9 + the
  // timeout, which here would pass MAXDWORD.
  const os::COMMTIMEOUTS t = link::LinkTimeoutsFor(1200, 0xFFFF'FFFA);
  EXPECT_EQ(t.ReadIntervalTimeout, 0xFFFF'FFFAu);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 9u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 0xFFFF'FFFEu);
}

TEST(LineTiming, RepliesOfOneAndFourBytesAreWaitedForTwelveAndEighteenMs) {
  EXPECT_EQ(PELCOR_ONE_BYTE_REPLY_MS, 12);
  EXPECT_EQ(PELCOR_FOUR_BYTE_REPLY_MS, 18);
}

}  // namespace
}  // namespace pelcor::test
