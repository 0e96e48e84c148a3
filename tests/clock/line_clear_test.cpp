// The waits for written bytes to leave the line, on the scripted port's
// virtual clock: the Sleeps they take, call by call, against sequences
// worked out by hand. Some cases run the port at speeds the device does not
// have, chosen so that a wait's bound falls on, or 1 ns past, a whole
// millisecond: off-by-one faults in the bound then change the Sleeps.
#include "link/line_clear.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "library_fixture.h"
#include "line_oracle.h"
#include "link/exchange.h"

namespace pelcor::test {
namespace {

class LineClearTest : public LibraryTest {
 protected:
  void SetUp() override {
    Open(1);
    port_.Advance(1000 * kMs);
  }
  std::vector<DWORD> Sleeps() const {
    std::vector<DWORD> ms;
    for (const CallRecord& c : port_.CallsOf(Call::kSleep)) {
      ms.push_back(c.millis);
    }
    return ms;
  }
};

TEST_F(LineClearTest, QueuedBytesAreWaitedForThenOneByteMore) {
  // Six bytes at 9600 bit/s, queued by the driver: 6.25 ms, a Sleep of 7;
  // then the byte in the shift register, 1.04 ms, a Sleep of 2.
  line(1).driver_queue = true;
  std::fill_n(TransmitArea, 6, 0x55);
  link::PlainSend(1, 6);
  port_.ClearCalls();
  link::WaitForOutputToLeave(1);
  EXPECT_EQ(Sleeps(), (std::vector<DWORD>{7, 2}));
  EXPECT_EQ(line(1).sent.size(), 6u);
}

TEST_F(LineClearTest, AQueueThatNeverDrainsIsWaitedForUntilItsBound) {
  // The bound: the bytes first reported, one byte more, and 10 ms.
  struct Case {
    const char* what;
    DWORD speed;
    std::vector<DWORD> sleeps;
  } cases[] = {
      // A byte of exactly 1 ms: two bytes, then 13 ms in all, the last
      // Sleep ending on the bound itself.
      {"10000 bit/s", 10000, {2, 2, 2, 2, 2, 2, 1}},
      // 2.666667 ms a byte: 18 ms + 1 ns, so three Sleeps of 6 leave 1 ns,
      // which still takes a Sleep.
      {"3750 bit/s", 3750, {6, 6, 6, 1}},
  };
  for (const Case& c : cases) {
    PortSpeed[0] = c.speed;
    line(1).stuck_out_queue = 2;
    port_.ClearCalls();
    link::WaitForOutputToLeave(1);
    EXPECT_EQ(Sleeps(), c.sleeps) << c.what;
  }
}

TEST_F(LineClearTest, AFrameIsWaitedForOnlyBeyondTheReplySlack) {
  struct Case {
    const char* what;
    std::int64_t clear_in;  // LineClearAt, from now
    DWORD queued;           // what the port reports, at 1 ms a byte
    bool asks, waits;
  } cases[] = {
      // What the library wrote leaves within 5 ms: the port is not asked.
      {"noted 5 ms", 5 * kMs, 9, false, false},
      {"noted 5 ms + 1 ns", 5 * kMs + 1, 0, true, false},
      // Asked, the port holds no more than 5 ms: no wait.
      {"5 queued", 100 * kMs, 5, true, false},
      {"6 queued", 100 * kMs, 6, true, true},
  };
  PortSpeed[0] = 10000;
  for (const Case& c : cases) {
    LineClearAt[0] = port_.Now() + c.clear_in;
    if (c.queued > 0) line(1).stuck_out_queue = c.queued;
    port_.ClearCalls();
    link::WaitForFrameToLeave(1);
    EXPECT_EQ(!port_.CallsOf(Call::kClearCommError).empty(), c.asks) << c.what;
    EXPECT_EQ(!port_.CallsOf(Call::kSleep).empty(), c.waits) << c.what;
    line(1).stuck_out_queue = std::nullopt;
  }
}

}  // namespace
}  // namespace pelcor::test
