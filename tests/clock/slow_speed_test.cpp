// The link at each of the device's eight speeds, on a line with real line
// rate: the timeouts that the port holds, replies that come whole, frames
// that go whole, and silence learnt in bounded time. Then speed changes on a
// port whose driver queues what is written: the switch waits until the bytes
// already written have left the line, and never waits without end.
#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>

#include "far_end_device.h"
#include "library_fixture.h"
#include "line_oracle.h"

namespace pelcor::test {
namespace {

constexpr std::int64_t kByte1200 = oracle::ByteNs(1200);  // 8.3 ms

// ClearCount, a load of 0x0BCDEF, TransferToCount.
const Bytes kPresetOf0BCDEF = {0x66, 0x04, 0x66, 0x01, 0x44, 0xEF,
                               0x44, 0xCD, 0x44, 0x0B, 0x66, 0x08};

// interval, read per byte, read constant, write per byte, write constant
std::vector<DWORD> Fields(const os::COMMTIMEOUTS& t) {
  return {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier,
          t.ReadTotalTimeoutConstant, t.WriteTotalTimeoutMultiplier,
          t.WriteTotalTimeoutConstant};
}

std::size_t LostFrames(const FarEndDevice& far) {
  return static_cast<std::size_t>(std::count_if(
      far.frames().begin(), far.frames().end(),
      [](auto& f) { return f.frame.kind == sim::FrameKind::kLost; }));
}

class SlowLineTest : public LibraryTest {
 protected:
  SlowLineTest() : far_(port_, "COM1") {}
  sim::CounterDevice& device() { return far_.device(); }
  Line& line() { return far_.line(); }
  // The record of the last call of that kind.
  CallRecord Last(Call call) const {
    const std::vector<CallRecord> calls = port_.CallsOf(call);
    return calls.empty() ? CallRecord{} : calls.back();
  }
  FarEndDevice far_;
};

// --- Every device speed ----------------------------------------------------

struct SpeedRow {
  const char* name;
  std::int32_t speed;
  std::vector<DWORD> timeouts;  // as Fields() lists them
};

// From 4800 bit/s up the fixed timeouts hold every exchange; below they
// grow with the byte time (8.3 ms at 1200, 4.2 ms at 2400).
const SpeedRow kSpeeds[] = {
    {"1200", 1200, {18, 9, 19, 9, 10}},
    {"2400", 2400, {10, 5, 15, 5, 10}},
    {"4800", 4800, {10, 2, 10, 2, 10}},
    {"9600", 9600, {10, 2, 10, 2, 10}},
    {"19200", 19200, {10, 2, 10, 2, 10}},
    {"38400", 38400, {10, 2, 10, 2, 10}},
    {"57600", 57600, {10, 2, 10, 2, 10}},
    {"115200", 115200, {10, 2, 10, 2, 10}},
};

// A write that lasts as long as its bytes take on the line, or one that a
// driver queues and returns from at once.
enum class Writes { kBlocking, kQueued };
// Both ends moved by ChangeBaud, or the device by its own speed command and
// the PC side by ChangeLocalBaudRate.
enum class Move { kChangeBaud, kDeviceThenLocal };

void PrintTo(const SpeedRow& r, std::ostream* os) { *os << r.name; }
void PrintTo(Writes w, std::ostream* os) {
  *os << (w == Writes::kQueued ? "queued writes" : "blocking writes");
}
void PrintTo(Move m, std::ostream* os) {
  *os << (m == Move::kChangeBaud ? "ChangeBaud" : "device, then local");
}

using SpeedParam = std::tuple<SpeedRow, Writes, Move>;

class LinkAtSpeedTest : public SlowLineTest,
                        public ::testing::WithParamInterface<SpeedParam> {};

TEST_P(LinkAtSpeedTest, RepliesComeWholeAndFramesGoWhole) {
  const auto& [row, writes, move] = GetParam();
  line().driver_queue = writes == Writes::kQueued;
  ASSERT_EQ(InitComm(1), 0);
  if (move == Move::kChangeBaud) {
    ASSERT_EQ(ChangeBaud(1, row.speed), 0);
  } else {
    device().FeedByte(0x77);
    device().FeedByte(oracle::CodeOf(row.speed).value());
    ASSERT_EQ(ChangeLocalBaudRate(1, row.speed), 0);
  }
  ASSERT_EQ(device().baud(), static_cast<DWORD>(row.speed));
  ASSERT_EQ(line().BaudRate(), static_cast<DWORD>(row.speed));

  // The speed change itself left the timeouts for the new speed, for the
  // sends that use them as they stand.
  EXPECT_EQ(Fields(line().timeouts), row.timeouts);
  // Room for the command to leave and the reply to come: an interval of two
  // byte times; 1 + r byte times for a read of r; 12 byte times for the
  // longest frame. The stretched values keep 10 ms to spare on top; the
  // fixed ones, from 4800 up, hold the bytes themselves.
  const os::COMMTIMEOUTS& t = line().timeouts;
  const std::int64_t byte = oracle::ByteNs(row.speed);
  const std::int64_t spare = row.speed < 4800 ? 10 * kMs : 0;
  EXPECT_GE(t.ReadIntervalTimeout * kMs, 2 * byte);
  for (std::int64_t r : {1, 4}) {
    EXPECT_GE(
        (t.ReadTotalTimeoutMultiplier * r + t.ReadTotalTimeoutConstant) * kMs,
        (1 + r) * byte + spare)
        << r;
  }
  EXPECT_GE(
      (t.WriteTotalTimeoutMultiplier * 12 + t.WriteTotalTimeoutConstant) * kMs,
      12 * byte + spare);

  device().Move(0x12345678);
  std::memset(ReceiveArea, 0xEE, 4);  // a byte that does not come shows
  EXPECT_EQ(ReadPosition(1), 0x12345678);
  EXPECT_EQ(Ping(1), 1);
  EXPECT_EQ(EnableIndex(1), 0);
  EXPECT_TRUE(device().index_enabled());
  EXPECT_EQ(DisableIndex(1), 0);
  EXPECT_FALSE(device().index_enabled());

  const std::size_t sent_before = line().sent.size();
  EXPECT_EQ(SetPosition(1, 0x0BCDEF), 0);
  port_.Advance(200 * kMs);  // queued bytes leave: 100 ms at 1200
  EXPECT_EQ(Bytes(line().sent.begin() + sent_before, line().sent.end()),
            kPresetOf0BCDEF);
  EXPECT_EQ(device().count(), 0x0BCDEF);
  EXPECT_EQ(ReadPosition(1), 0x0BCDEF);

  EXPECT_TRUE(line().garbled.empty());
  EXPECT_EQ(LostFrames(far_), 0u);
  EXPECT_EQ(Fields(line().timeouts), row.timeouts);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceSpeeds, LinkAtSpeedTest,
    ::testing::Combine(::testing::ValuesIn(kSpeeds),
                       ::testing::Values(Writes::kBlocking, Writes::kQueued),
                       ::testing::Values(Move::kChangeBaud,
                                         Move::kDeviceThenLocal)),
    [](const ::testing::TestParamInfo<SpeedParam>& info) {
      const bool queued = std::get<1>(info.param) == Writes::kQueued;
      const bool by_change_baud = std::get<2>(info.param) == Move::kChangeBaud;
      return std::string("At") + std::get<0>(info.param).name +
             (queued ? "_QueuedWrites" : "_BlockingWrites") +
             (by_change_baud ? "_ByChangeBaud" : "_ByDeviceThenLocal");
    });

// Any 32-bit speed gives timeouts with a bound, far below MAXDWORD; what
// counts is the speed that the port took, and 0 is none (the fixed ones).
TEST_F(SlowLineTest, TheTimeoutsFollowTheSpeedThePortTook) {
  const struct {
    int32_t speed;
    bool refused;
    std::vector<DWORD> timeouts;
  } rows[] = {
      {1200, false, {18, 9, 19, 9, 10}},
      // The port runs on at 1200.
      {300, true, {18, 9, 19, 9, 10}},
      {300, false, {68, 34, 44, 34, 10}},  // 33.3 ms a byte
      {4799, false, {10, 3, 13, 3, 10}},
      {4800, false, {10, 2, 10, 2, 10}},
      {2, false, {10000, 5000, 5010, 5000, 10}},
      {1, false, {20000, 10000, 10010, 10000, 10}},
      {0, false, {10, 2, 10, 2, 10}},
      {-1, false, {10, 2, 10, 2, 10}},  // 4294967295 bit/s
      {INT_MIN, false, {10, 2, 10, 2, 10}},
      {INT_MAX, false, {10, 2, 10, 2, 10}},
  };
  ASSERT_EQ(InitComm(1), 0);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.speed);
    if (r.refused) port_.FailNext(Call::kSetCommState, 87);
    ASSERT_EQ(ChangeLocalBaudRate(1, r.speed), 0);
    EXPECT_EQ(Fields(Last(Call::kSetCommTimeouts).timeouts), r.timeouts);
    // Every exchange applies the same again.
    port_.ClearCalls();
    Ping(1);
    for (const CallRecord& c : port_.CallsOf(Call::kSetCommTimeouts)) {
      EXPECT_EQ(Fields(c.timeouts), r.timeouts);
    }
  }
  // A port opened again is of a speed not known until it takes its
  // settings: when that fails, the fixed timeouts, not those of before.
  ASSERT_EQ(ChangeLocalBaudRate(1, 300), 0);
  ASSERT_EQ(CloseComm(1), 0);
  port_.FailNext(Call::kSetCommState, 31);
  ASSERT_EQ(InitComm(1), 8);
  EXPECT_EQ(Fields(line().timeouts), (std::vector<DWORD>{10, 2, 10, 2, 10}));
  ASSERT_EQ(CloseComm(1), 0);
  ASSERT_EQ(InitComm(1), 0);
  EXPECT_EQ(Fields(line().timeouts), (std::vector<DWORD>{10, 2, 10, 2, 10}));
}

// --- A silent device at 1200 ----------------------------------------------

struct SilentRow {
  const char* name;
  std::function<int32_t()> call;
  int32_t result;
  // How long the call takes: writes that last their line time, exactly;
  // and queued writes, at least this long and at most 3 ms longer (the
  // pauses for the frame to leave are whole milliseconds).
  std::int64_t blocking, queued;
};

// At 1200 a one-byte read ends after 9 + 19 = 28 ms without a byte, a
// four-byte read after 4 x 9 + 19 = 55 ms; the drain's quiet read is a
// one-byte read. A blocking write lasts 8.3 ms a byte. A queued write
// returns at once, and the reply's read waits until the frame has left and
// one byte time more (the byte in the shift register).
const SilentRow kSilentRows[] = {
    // The count bytes that do not come keep those of the last answer.
    {"ReadPosition", [] { return ReadPosition(1); }, 0x01020304,
     28 * kMs + kByte1200 + 55 * kMs, 28 * kMs + 2 * kByte1200 + 55 * kMs},
    {"Ping", [] { return Ping(1); }, 0, 28 * kMs + kByte1200 + 28 * kMs,
     28 * kMs + 2 * kByte1200 + 28 * kMs},
    {"EnableIndex", [] { return EnableIndex(1); }, 1,
     28 * kMs + kByte1200 + 28 * kMs, 28 * kMs + 2 * kByte1200 + 28 * kMs},
    {"DisableIndex", [] { return DisableIndex(1); }, 1,
     28 * kMs + kByte1200 + 28 * kMs, 28 * kMs + 2 * kByte1200 + 28 * kMs},
    {"SetMultiplier", [] { return SetMultiplier(1, 2); }, 0,
     2 * kByte1200 + 28 * kMs, 3 * kByte1200 + 28 * kMs},
    {"Initialize", [] { return Initialize(1, 1, 2); }, 0,
     6 * kByte1200 + 28 * kMs, 7 * kByte1200 + 28 * kMs},
    // The same speed again: the two bytes have left before the 28 ms read,
    // so nothing is left to wait for before the switch.
    {"ChangeBaud", [] { return ChangeBaud(1, 1200); }, 0,
     2 * kByte1200 + 28 * kMs, 3 * kByte1200 + 28 * kMs},
    {"ResetCounter", [] { return ResetCounter(1); }, 0, 2 * kByte1200, 0},
    {"SetCompare", [] { return SetCompare(1, 5); }, 0, 8 * kByte1200, 0},
    {"SetPosition", [] { return SetPosition(1, 5); }, 0, 12 * kByte1200, 0},
};

class SilentAt1200Test : public SlowLineTest,
                         public ::testing::WithParamInterface<Writes> {};

TEST_P(SilentAt1200Test, CostsTheStretchedTimeoutsAndNoMore) {
  line().driver_queue = GetParam() == Writes::kQueued;
  ASSERT_EQ(InitComm(1), 0);
  ASSERT_EQ(ChangeBaud(1, 1200), 0);
  device().Move(0x01020304);
  ASSERT_EQ(ReadPosition(1), 0x01020304);
  far_.SetFaults({.silent = true});
  for (const SilentRow& r : kSilentRows) {
    SCOPED_TRACE(r.name);
    port_.Advance(200 * kMs);  // an idle line before each call
    const std::int64_t start = port_.Now();
    EXPECT_EQ(r.call(), r.result);
    const std::int64_t took = port_.Now() - start;
    if (GetParam() == Writes::kQueued) {
      EXPECT_GE(took, r.queued);
      EXPECT_LE(took, r.queued + 3 * kMs);
    } else {
      EXPECT_EQ(took, r.blocking);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, SilentAt1200Test,
                         ::testing::Values(Writes::kBlocking, Writes::kQueued),
                         [](const ::testing::TestParamInfo<Writes>& info) {
                           return info.param == Writes::kQueued
                                      ? "QueuedWrites"
                                      : "BlockingWrites";
                         });

// --- Speed changes behind queued bytes ------------------------------------

struct BehindCase {
  const char* name;
  bool preset_first;   // SetPosition just before the change
  bool change_both;    // ChangeBaud to 9600, else ChangeLocalBaudRate
  sim::Faults faults;  // of the device during the change
};

void PrintTo(const BehindCase& c, std::ostream* os) { *os << c.name; }

const BehindCase kBehindCases[] = {
    {"PresetThenLocalChange", true, false, {}},
    {"PresetThenChangeBaud", true, true, {}},
    {"PresetThenChangeBaudLateAnswer", true, true, {.late_ns = 40 * kMs}},
    {"PresetThenChangeBaudNoAnswer", true, true, {.silent = true}},
    {"ChangeBaudLateAnswer", false, true, {.late_ns = 40 * kMs}},
    {"ChangeBaudNoAnswer", false, true, {.silent = true}},
};

class QueuedSpeedChangeTest : public SlowLineTest,
                              public ::testing::WithParamInterface<BehindCase> {
};

TEST_P(QueuedSpeedChangeTest, EveryByteLeavesAtTheOldSpeedFirst) {
  const BehindCase& c = GetParam();
  line().driver_queue = true;
  ASSERT_EQ(InitComm(1), 0);
  ASSERT_EQ(ChangeBaud(1, 1200), 0);
  ASSERT_EQ(device().baud(), 1200u);
  port_.Advance(100 * kMs);
  const std::size_t sent_before = line().sent.size();
  Bytes expected;
  if (c.preset_first) {
    ASSERT_EQ(SetPosition(1, 0x0BCDEF), 0);
    expected = kPresetOf0BCDEF;
  }
  far_.SetFaults(c.faults);
  port_.ClearCalls();
  if (c.change_both) {
    EXPECT_EQ(ChangeBaud(1, 9600), 0);
    expected.insert(expected.end(), {0x77, 0x12});
  } else {
    EXPECT_EQ(ChangeLocalBaudRate(1, 9600), 0);
  }
  const std::int64_t switched = Last(Call::kSetCommState).start_ns;

  // Every byte left whole at 1200, before the switch; none was garbled.
  EXPECT_EQ(Bytes(line().sent.begin() + sent_before, line().sent.end()),
            expected);
  EXPECT_TRUE(line().garbled.empty());
  EXPECT_EQ(LostFrames(far_), 0u);
  const std::int64_t last_left = line().sent_at.back();
  EXPECT_GE(switched, last_left);
  // And not long after the later of the last byte's leaving and the end of
  // the acknowledgement's read: a byte time for the last one, 10 ms to spare
  // and the rounding of a pause to whole milliseconds.
  const std::int64_t settled =
      c.change_both ? std::max(last_left, Last(Call::kReadFile).end_ns)
                    : last_left;
  EXPECT_LE(switched, settled + kByte1200 + 11 * kMs);
  EXPECT_EQ(line().BaudRate(), 9600u);

  far_.SetFaults({});
  port_.Advance(100 * kMs);
  if (c.preset_first) {
    EXPECT_EQ(device().count(), 0x0BCDEF);
  }
  if (c.change_both) {
    // Both ends at 9600: the link holds.
    EXPECT_EQ(device().baud(), 9600u);
    EXPECT_EQ(Ping(1), 1);
  } else {
    EXPECT_EQ(device().baud(), 1200u);
  }
}

INSTANTIATE_TEST_SUITE_P(BehindQueuedBytes, QueuedSpeedChangeTest,
                         ::testing::ValuesIn(kBehindCases),
                         [](const ::testing::TestParamInfo<BehindCase>& info) {
                           return std::string(info.param.name);
                         });

// A port that keeps saying bytes wait to go out, or cannot say: the switch
// still comes, by the time the bytes it reported take at the old speed, one
// byte time more and 10 ms to spare (a pause rounds up to a whole ms).
TEST_F(SlowLineTest, APortThatNeverDrainsHoldsTheSwitchOnlySoLong) {
  struct Case {
    const char* what;
    std::optional<DWORD> stuck;
    bool status_fails;
    std::int64_t bound;
  } cases[] = {
      {"12 bytes for ever", 12, false, 13 * kByte1200 + 10 * kMs},
      // No more than the 100 bytes that the output queue was given.
      {"MAXDWORD bytes for ever", os::MAXDWORD, false,
       101 * kByte1200 + 10 * kMs},
      {"no status", 12, true, 0},
  };
  ASSERT_EQ(InitComm(1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    line().stuck_out_queue = std::nullopt;
    ASSERT_EQ(ChangeBaud(1, 1200), 0);
    ASSERT_EQ(device().baud(), 1200u);
    line().stuck_out_queue = c.stuck;
    if (c.status_fails) port_.FailNext(Call::kClearCommError, 31);
    port_.ClearCalls();
    const std::int64_t start = port_.Now();
    EXPECT_EQ(ChangeLocalBaudRate(1, 9600), 0);
    const std::int64_t waited = Last(Call::kSetCommState).start_ns - start;
    EXPECT_GE(waited, c.bound);
    EXPECT_LT(waited, c.bound + 1 * kMs);
    EXPECT_EQ(line().BaudRate(), 9600u);
    EXPECT_EQ(port_.Now(), Last(Call::kSetCommState).start_ns);
    // Back to 9600 on both ends for the next case.
    line().stuck_out_queue = std::nullopt;
    device().FeedByte(0x77);
    device().FeedByte(0x12);
  }
}

}  // namespace
}  // namespace pelcor::test
