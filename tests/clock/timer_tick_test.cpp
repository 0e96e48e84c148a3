// The library on a port whose waits end on the system timer's tick, as
// Windows ends a serial timeout and a Sleep: on its clock tick, 15.625 ms (64
// Hz) unless a program asks for a finer one. Wine ends them on their
// deadlines, so the tick is tried here, on the scripted port's virtual clock.
// A session of every export that exchanges bytes with the device, at 9600,
// 1200 and 2400 bit/s, gives the same results and leaves the device in the
// same state with the tick as without; the waits that a timer ends last
// until the next tick, and nothing else changes.
#include <algorithm>
#include <functional>
#include <optional>

#include "far_end_device.h"
#include "library_fixture.h"
#include "line_oracle.h"

namespace pelcor::test {
namespace {

// The tick: 1/64 s.
constexpr std::int64_t kTick = 15'625'000;
// One byte, 10 bits, as the scripted line times it, at 9600, 1200 and 2400.
constexpr std::int64_t kByte9600 = oracle::ByteNs(9600);  // 1.04 ms
constexpr std::int64_t kByte1200 = oracle::ByteNs(1200);  // 8.33 ms
constexpr std::int64_t kByte2400 = oracle::ByteNs(2400);  // 4.17 ms

// The times of a call that starts on a tick, on an idle line. With the
// tick (tick n: n x 15.625 ms after the call's start):
//  - a drain's quiet read (12 ms at 9600, 28 at 1200, 20 at 2400) ends on
//    the next tick, tick 1 or 2;
//  - a pause that waits for queued bytes to leave before a reply's read or
//    a speed change (a Sleep of whole ms: the bytes' time, then one byte
//    time more) ends on a tick too.
// Replies, writes that block until their bytes have gone, and reads that
// get their bytes end when the bytes do, tick or not.
struct Step {
  const char* name;
  std::function<int32_t()> call;
  int32_t result;
  // What the device holds afterwards (null: nothing to look at).
  std::function<bool(const sim::CounterDevice&)> device;
  // How long the call takes with writes that last their line time, and
  // with writes that a driver queues: without the tick, and with it.
  std::int64_t blocking, blocking_ticked, queued, queued_ticked;
};

const Step kSession[] = {
    // --- 9600 bit/s: 12 ms quiet read, replies in 1 to 4 byte times.
    {"ReadPosition", [] { return ReadPosition(1); }, 0x12345678, nullptr,
     12 * kMs + 5 * kByte9600, kTick + 5 * kByte9600, 12 * kMs + 5 * kByte9600,
     kTick + 5 * kByte9600},
    {"Ping", [] { return Ping(1); }, 1, nullptr, 12 * kMs + 2 * kByte9600,
     kTick + 2 * kByte9600, 12 * kMs + 2 * kByte9600, kTick + 2 * kByte9600},
    {"EnableIndex", [] { return EnableIndex(1); }, 0,
     [](auto& d) { return d.index_enabled(); }, 12 * kMs + 2 * kByte9600,
     kTick + 2 * kByte9600, 12 * kMs + 2 * kByte9600, kTick + 2 * kByte9600},
    {"DisableIndex", [] { return DisableIndex(1); }, 0,
     [](auto& d) { return !d.index_enabled(); }, 12 * kMs + 2 * kByte9600,
     kTick + 2 * kByte9600, 12 * kMs + 2 * kByte9600, kTick + 2 * kByte9600},
    // Two bytes out, the acknowledgement one byte time later.
    {"SetMultiplier", [] { return SetMultiplier(1, 4); }, 0,
     [](auto& d) { return d.multiplier() == 4; }, 3 * kByte9600, 3 * kByte9600,
     3 * kByte9600, 3 * kByte9600},
    // Six queued bytes (6.25 ms) outlast a reply's slack: Sleep(7), then
    // Sleep(2) for the byte in the shift register; on the tick, ticks 1, 2.
    {"Initialize", [] { return Initialize(1, 0x105, 0x0A0B0C0D); }, 0,
     [](auto& d) {
       return d.setup_byte() == 5 && d.setup_value() == 0x0A0B0C0D;
     },
     7 * kByte9600, 7 * kByte9600, 9 * kMs, 2 * kTick},
    {"SetPosition", [] { return SetPosition(1, 0x0BCDEF); }, 0,
     [](auto& d) { return d.count() == 0x0BCDEF; }, 12 * kByte9600,
     12 * kByte9600, 0, 0},
    {"SetCompare", [] { return SetCompare(1, 0x000500); }, 0,
     [](auto& d) { return d.compare_value() == 0x500; }, 8 * kByte9600,
     8 * kByte9600, 0, 0},
    {"ResetCounter", [] { return ResetCounter(1); }, 0,
     [](auto& d) { return d.count() == 0; }, 2 * kByte9600, 2 * kByte9600, 0,
     0},
    {"ChangeBaud to 1200", [] { return ChangeBaud(1, 1200); }, 0,
     [](auto& d) { return d.baud() == 1200; }, 3 * kByte9600, 3 * kByte9600,
     3 * kByte9600, 3 * kByte9600},

    // --- 1200 bit/s: 28 ms quiet read. A queued command byte (8.33 ms)
    // outlasts a reply's slack: Sleep(9) twice, ticks 2 to 4 on the tick.
    // The count's reply is in 5 byte times after tick 2, after them; a
    // ping's 2 byte times after, before the second.
    {"SetPosition at 1200", [] { return SetPosition(1, 0x0BCDEF); }, 0,
     [](auto& d) { return d.count() == 0x0BCDEF; }, 12 * kByte1200,
     12 * kByte1200, 0, 0},
    {"ReadPosition at 1200", [] { return ReadPosition(1); }, 0x0BCDEF, nullptr,
     28 * kMs + 5 * kByte1200, 2 * kTick + 5 * kByte1200,
     28 * kMs + 5 * kByte1200, 2 * kTick + 5 * kByte1200},
    {"Ping at 1200", [] { return Ping(1); }, 1, nullptr,
     28 * kMs + 2 * kByte1200, 2 * kTick + 2 * kByte1200, 46 * kMs, 4 * kTick},
    {"EnableIndex at 1200", [] { return EnableIndex(1); }, 0,
     [](auto& d) { return d.index_enabled(); }, 28 * kMs + 2 * kByte1200,
     2 * kTick + 2 * kByte1200, 46 * kMs, 4 * kTick},
    {"DisableIndex at 1200", [] { return DisableIndex(1); }, 0,
     [](auto& d) { return !d.index_enabled(); }, 28 * kMs + 2 * kByte1200,
     2 * kTick + 2 * kByte1200, 46 * kMs, 4 * kTick},
    // Two queued bytes (16.7 ms): Sleep(17), then what is left of the bound
    // (3 byte times and 10 ms, 35 ms) or a byte time: Sleep(9) ends at 26
    // ms; on the tick Sleep(17) ends at tick 2, Sleep(4) at tick 3.
    {"ChangeBaud to 2400", [] { return ChangeBaud(1, 2400); }, 0,
     [](auto& d) { return d.baud() == 2400; }, 3 * kByte1200, 3 * kByte1200,
     26 * kMs, 3 * kTick},

    // --- 2400 bit/s: 20 ms quiet read; a command byte (4.17 ms) leaves
    // within a reply's slack.
    {"SetPosition at 2400", [] { return SetPosition(1, 0x0A0B0C); }, 0,
     [](auto& d) { return d.count() == 0x0A0B0C; }, 12 * kByte2400,
     12 * kByte2400, 0, 0},
    {"ReadPosition at 2400", [] { return ReadPosition(1); }, 0x0A0B0C, nullptr,
     20 * kMs + 5 * kByte2400, 2 * kTick + 5 * kByte2400,
     20 * kMs + 5 * kByte2400, 2 * kTick + 5 * kByte2400},
    {"Ping at 2400", [] { return Ping(1); }, 1, nullptr,
     20 * kMs + 2 * kByte2400, 2 * kTick + 2 * kByte2400,
     20 * kMs + 2 * kByte2400, 2 * kTick + 2 * kByte2400},
    {"EnableIndex at 2400", [] { return EnableIndex(1); }, 0,
     [](auto& d) { return d.index_enabled(); }, 20 * kMs + 2 * kByte2400,
     2 * kTick + 2 * kByte2400, 20 * kMs + 2 * kByte2400,
     2 * kTick + 2 * kByte2400},
    {"DisableIndex at 2400", [] { return DisableIndex(1); }, 0,
     [](auto& d) { return !d.index_enabled(); }, 20 * kMs + 2 * kByte2400,
     2 * kTick + 2 * kByte2400, 20 * kMs + 2 * kByte2400,
     2 * kTick + 2 * kByte2400},
    // Two queued bytes (8.33 ms): Sleep(9), then Sleep(5) for a byte time;
    // on the tick, ticks 1, 2.
    {"ChangeBaud to 9600", [] { return ChangeBaud(1, 9600); }, 0,
     [](auto& d) { return d.baud() == 9600; }, 3 * kByte2400, 3 * kByte2400,
     14 * kMs, 2 * kTick},

    // --- Back at 9600.
    {"Ping at 9600 again", [] { return Ping(1); }, 1, nullptr,
     12 * kMs + 2 * kByte9600, kTick + 2 * kByte9600, 12 * kMs + 2 * kByte9600,
     kTick + 2 * kByte9600},
};

enum class Writes { kBlocking, kQueued };
void PrintTo(Writes w, std::ostream* os) {
  *os << (w == Writes::kQueued ? "queued writes" : "blocking writes");
}

using TickParam = std::tuple<bool, Writes>;  // ticked, writes

class TimerTickTest : public LibraryTest,
                      public ::testing::WithParamInterface<TickParam> {
 protected:
  TimerTickTest() {
    if (std::get<0>(GetParam())) port_.SetTimerTick(kTick);
  }
  // A device just switched on, at 9600 bit/s, whose count is 0x12345678.
  void FreshDevice() {
    far_.reset();
    far_.emplace(port_, "COM1");
    far_->line().driver_queue = std::get<1>(GetParam()) == Writes::kQueued;
    far_->device().Move(0x12345678);
  }
  // Lets the line fall idle, then waits for the next tick and `phase` more.
  void IdleUntilATick(std::int64_t phase = 0) {
    port_.Advance(200 * kMs);
    port_.Advance(kTick - port_.Now() % kTick + phase);
  }
  std::optional<FarEndDevice> far_;
};

// The session from a tick, and then from points all through the tick, each
// on a fresh device: the same results and device states every time. From
// the tick each call takes the time in its row; elsewhere in the tick at
// least as long as without it, and less than three ticks more (a drain and
// two pauses).
TEST_P(TimerTickTest, EveryExportGivesItsResultOnlyLater) {
  const auto& [ticked, writes] = GetParam();
  const bool queued = writes == Writes::kQueued;
  for (std::int64_t phase = 0; phase < kTick; phase += kTick / 25) {
    SCOPED_TRACE(phase);
    FreshDevice();
    ASSERT_EQ(InitComm(1), 0);
    for (const Step& s : kSession) {
      SCOPED_TRACE(s.name);
      IdleUntilATick(phase);
      const std::int64_t start = port_.Now();
      EXPECT_EQ(s.call(), s.result);
      const std::int64_t took = port_.Now() - start;
      const std::int64_t plain = queued ? s.queued : s.blocking;
      if (!ticked) {
        EXPECT_EQ(took, plain);
      } else if (phase == 0) {
        EXPECT_EQ(took, queued ? s.queued_ticked : s.blocking_ticked);
      } else {
        EXPECT_GE(took, plain);
        EXPECT_LT(took, plain + 3 * kTick);
      }
      // Every frame reached the device whole, and no reply is left over
      // for a later call to take.
      port_.Advance(200 * kMs);
      if (s.device) {
        EXPECT_TRUE(s.device(far_->device()));
      }
      EXPECT_EQ(far_->line().Queued(port_.Now()), 0u);
      EXPECT_TRUE(far_->line().garbled.empty());
      EXPECT_TRUE(std::none_of(
          far_->frames().begin(), far_->frames().end(),
          [](auto& f) { return f.frame.kind == sim::FrameKind::kLost; }));
    }
    ASSERT_EQ(CloseComm(1), 0);
  }
}

// A host that polls back to back: each call starts where the last one ended,
// a few byte times past a tick, so its drain's 12 ms end on the tick after
// next (ReadPosition: 2 ticks a call, not 12 ms + 5 bytes) or on the next
// one (Ping: 1 tick, not 12 ms + 2 bytes).
TEST_P(TimerTickTest, APollingLoopKeepsToTheTick) {
  const bool ticked = std::get<0>(GetParam());
  const struct {
    const char* name;
    std::function<int32_t()> call;
    int32_t result;
    std::int64_t each, each_ticked;
  } loops[] = {
      {"ReadPosition", [] { return ReadPosition(1); }, 300,
       12 * kMs + 5 * kByte9600, 2 * kTick},
      {"Ping", [] { return Ping(1); }, 1, 12 * kMs + 2 * kByte9600, kTick},
  };
  FreshDevice();
  ASSERT_EQ(InitComm(1), 0);
  far_->device().Move(300 - 0x12345678);
  for (const auto& loop : loops) {
    SCOPED_TRACE(loop.name);
    IdleUntilATick();
    ASSERT_EQ(loop.call(), loop.result);
    for (int i = 0; i < 8; ++i) {
      const std::int64_t start = port_.Now();
      EXPECT_EQ(loop.call(), loop.result);
      EXPECT_EQ(port_.Now() - start, ticked ? loop.each_ticked : loop.each);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ticks, TimerTickTest,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(Writes::kBlocking, Writes::kQueued)),
    [](const ::testing::TestParamInfo<TickParam>& info) {
      return std::string(std::get<0>(info.param) ? "Tick15625us" : "NoTick") +
             (std::get<1>(info.param) == Writes::kQueued ? "_QueuedWrites"
                                                         : "_BlockingWrites");
    });

}  // namespace
}  // namespace pelcor::test
