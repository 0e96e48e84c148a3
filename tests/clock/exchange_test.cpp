// The link timeouts, the drain and the three exchange patterns, on the
// scripted port's virtual clock. The patterns run from one table: each on a
// quiet line, against a reply, and with bytes already waiting.
#include "link/exchange.h"

#include <functional>

#include "library_fixture.h"
#include "line_oracle.h"
#include "link/link_timeouts.h"

namespace pelcor::test {
namespace {

using link::AcknowledgedSend;
using link::CheckedExchange;
using link::DrainInput;
using link::PlainSend;
using link::SetLinkTimeouts;

// One byte at 9600 bit/s: 10 bit times.
constexpr std::int64_t kByte9600 = oracle::ByteNs(9600);

class ExchangeTest : public LibraryTest {
 protected:
  void SetUp() override {
    Open(1);
    port_.Advance(1000 * kMs);  // away from 0, so absolute slips show
  }
  void Transmit(const Bytes& frame) {
    std::copy(frame.begin(), frame.end(), TransmitArea);
  }
};

TEST_F(ExchangeTest, SetLinkTimeoutsHandsOverTenTwoTenTwoTen) {
  EXPECT_EQ(SetLinkTimeouts(1, 10), 0);
  ASSERT_EQ(port_.CallKinds(), std::vector<Call>{Call::kSetCommTimeouts});
  const os::COMMTIMEOUTS& t = port_.calls()[0].timeouts;
  EXPECT_EQ(t.ReadIntervalTimeout, 10u);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 2u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 10u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 2u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 10u);

  port_.FailNext(Call::kSetCommTimeouts, 87);
  EXPECT_EQ(SetLinkTimeouts(1, 10), 1);
}

TEST_F(ExchangeTest, DrainOnAQuietLineMakesOneTwelveMillisecondRead) {
  EXPECT_TRUE(DrainInput(1));
  const std::vector<Call> kinds = {Call::kSetCommTimeouts, Call::kPurgeComm,
                                   Call::kReadFile};
  ASSERT_EQ(port_.CallKinds(), kinds);
  EXPECT_EQ(port_.calls()[1].purge_flags, os::PURGE_RXCLEAR);
  EXPECT_EQ(port_.calls()[2].asked, 1u);
  EXPECT_EQ(port_.calls()[2].Waited(), 12 * kMs);
}

TEST_F(ExchangeTest, DrainPurgesThenReadsThroughChatterUntilQuiet) {
  const std::int64_t now = port_.Now();
  line(1).Arrive(now - 5 * kMs, {0xAA, 0xBB}, 1 * kMs);    // waiting: purged
  line(1).Arrive(now + 3 * kMs, Bytes(8, 0x33), 5 * kMs);  // every 5 ms
  ReceiveArea[0] = 0x5A;

  EXPECT_TRUE(DrainInput(1));
  const auto reads = port_.CallsOf(Call::kReadFile);
  ASSERT_EQ(reads.size(), 9u);  // eight bytes, then the empty read
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(reads[i].bytes, Bytes{0x33});
  EXPECT_TRUE(reads[8].bytes.empty());
  EXPECT_EQ(reads[8].Waited(), 12 * kMs);
  const std::int64_t last_byte = now + 3 * kMs + 7 * 5 * kMs;
  EXPECT_EQ(port_.Now(), last_byte + 12 * kMs);
  EXPECT_EQ(ReceiveArea[0], 0x5A);
}

TEST_F(ExchangeTest, DrainEndsOnAFailedRead) {
  line(1).Chatter(port_.Now(), kByte9600);
  port_.FailNext(Call::kReadFile, 22, 3);
  EXPECT_TRUE(DrainInput(1));
  EXPECT_EQ(port_.CallsOf(Call::kReadFile).size(), 4u);
}

// The drain gives up once it has read for 250 ms: with the first byte that
// comes at or after that.
TEST_F(ExchangeTest, DrainGivesUpOnALineThatNeverFallsQuiet) {
  const std::int64_t start = port_.Now();
  line(1).Chatter(start, kByte9600);
  EXPECT_FALSE(DrainInput(1));
  const std::int64_t took = port_.Now() - start;
  EXPECT_GE(took, 250 * kMs);
  EXPECT_LT(took, 250 * kMs + 2 * kByte9600);
}

TEST_F(ExchangeTest, DrainGivesUpWithTheByteThatComesAt250Ms) {
  // A byte every millisecond, the first 1 ms after the drain starts.
  const std::int64_t start = port_.Now();
  line(1).Chatter(start + 1 * kMs, 1 * kMs);
  EXPECT_FALSE(DrainInput(1));
  EXPECT_EQ(port_.Now() - start, 250 * kMs);
}

// Under the fixed timeouts, which the library no longer leaves on a port
// this slow (slow_speed_test.cpp), a 12-byte frame at 1200 bit/s is cut.
TEST_F(ExchangeTest, AWriteEndsAtItsTimeoutOnASlowLine) {
  ASSERT_EQ(ChangeLocalBaudRate(1, 1200), 0);
  os::COMMTIMEOUTS fixed = {10, 2, 10, 2, 10};
  ASSERT_TRUE(os::SetCommTimeouts(PortTable[0], &fixed));
  port_.ClearCalls();
  PlainSend(1, 12);
  const CallRecord& w = port_.calls()[0];
  EXPECT_EQ(w.Waited(), 34 * kMs);
  EXPECT_EQ(w.bytes.size(), 4u);  // 8.3 ms a byte
}

// One run of a pattern on port 1. `frame` is put in TransmitArea, with 0xEE
// behind it; `waiting` is in the input queue before the run, 1 ms apart and
// the last 2 ms old; the far end sends `reply` 1 ms after a write has ended.
// ReceiveArea holds 11 22 33 44 before the run.
struct PatternCase {
  const char* name;
  std::function<void()> run;
  Bytes frame;
  Bytes waiting;
  Bytes reply;
  std::vector<Call> calls;
  DWORD asked;         // by the last read (0: none)
  Bytes area;          // ReceiveArea[0..3] afterwards
  std::int64_t took;   // from the start of the run to its end
  std::size_t queued;  // bytes still in the queue 100 ms after the run
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

// Before reading a reply, the patterns ask the port whether the frame has
// left the line (ClearCommError), unless what they wrote leaves within the
// reply's 5 ms of slack anyway (up to four bytes at 9600 bit/s).
const std::vector<Call> kWriteOnly = {Call::kWriteFile};
const std::vector<Call> kWriteRead = {Call::kWriteFile, Call::kReadFile};
const std::vector<Call> kWriteAskRead = {
    Call::kWriteFile, Call::kClearCommError, Call::kReadFile};
const std::vector<Call> kTimeoutsDrainWriteRead = {
    Call::kSetCommTimeouts, Call::kSetCommTimeouts, Call::kPurgeComm,
    Call::kReadFile,        Call::kWriteFile,       Call::kReadFile};
// The drain's read that waits 12 ms for a byte that does not come, and one
// command byte.
constexpr std::int64_t kQuietDrainAndCommand = 12 * kMs + kByte9600;

const PatternCase kPatterns[] = {
    {"PlainSendWritesTheFrameAndReadsNothing",
     [] { PlainSend(1, 12); },
     {0x66, 0x04, 0x66, 0x01, 0x44, 1, 0x44, 2, 0x44, 3, 0x66, 0x08},
     {},
     {},
     kWriteOnly,
     0,
     {0x11, 0x22, 0x33, 0x44},
     12 * kByte9600,
     0},
    {"PlainSendLeavesWaitingBytesQueued",
     [] { PlainSend(1, 2); },
     {0x66, 0x04},
     {0x34, 0x35},
     {},
     kWriteOnly,
     0,
     {0x11, 0x22, 0x33, 0x44},
     2 * kByte9600,
     2},
    {"AcknowledgedSendOnAQuietLineWaitsTwelveMilliseconds",
     [] { AcknowledgedSend(1, 2); },
     {0x66, 0xC1},
     {},
     {},
     kWriteRead,
     1,
     {0x11, 0x22, 0x33, 0x44},
     2 * kByte9600 + 12 * kMs,
     0},
    {"AcknowledgedSendReadsTheReplyByte",
     [] { AcknowledgedSend(1, 2); },
     {0x66, 0xC1},
     {},
     {0x06},
     kWriteRead,
     1,
     {0x06, 0x22, 0x33, 0x44},
     2 * kByte9600 + 1 * kMs,
     0},
    {"AcknowledgedSendTakesAWaitingByteAndLeavesTheReplyQueued",
     [] { AcknowledgedSend(1, 6); },
     {0x22, 1, 2, 3, 4, 5},
     {0x34},
     {0x06},
     kWriteAskRead,
     1,
     {0x34, 0x22, 0x33, 0x44},
     6 * kByte9600,
     1},
    {"CheckedExchangeRunsTimeoutsDrainWriteRead",
     [] { CheckedExchange(1, 1, 0x41); },
     {0x41},
     {},
     {0x34},
     kTimeoutsDrainWriteRead,
     1,
     {0x34, 0x22, 0x33, 0x44},
     kQuietDrainAndCommand + 1 * kMs,
     0},
    {"CheckedExchangeOfOneOnSilenceKeepsThePreset",
     [] { CheckedExchange(1, 1, 0x41); },
     {0x41},
     {},
     {},
     kTimeoutsDrainWriteRead,
     1,
     {0x41, 0x22, 0x33, 0x44},
     kQuietDrainAndCommand + 12 * kMs,
     0},
    {"CheckedExchangeOfFourOnSilenceKeepsThePreset",
     [] { CheckedExchange(1, 4, 0x41); },
     {0x41},
     {},
     {},
     kTimeoutsDrainWriteRead,
     4,
     {0x41, 0x22, 0x33, 0x44},
     kQuietDrainAndCommand + 18 * kMs,
     0},
    {"CheckedExchangeWithoutAPresetOnSilenceKeepsTheArea",
     [] { CheckedExchange(1, 4, std::nullopt); },
     {0x01},
     {},
     {},
     kTimeoutsDrainWriteRead,
     4,
     {0x11, 0x22, 0x33, 0x44},
     kQuietDrainAndCommand + 18 * kMs,
     0},
    {"CheckedExchangeDiscardsWaitingBytesFirst",
     [] { CheckedExchange(1, 1, 0x41); },
     {0x41},
     {0x34, 0x35},
     {},
     kTimeoutsDrainWriteRead,
     1,
     {0x41, 0x22, 0x33, 0x44},
     kQuietDrainAndCommand + 12 * kMs,
     0},
    {"CheckedExchangeDiscardsWaitingBytesAndTakesTheReply",
     [] { CheckedExchange(1, 1, 0x88); },
     {0x88},
     {0x34, 0x35},
     {0x45},
     kTimeoutsDrainWriteRead,
     1,
     {0x45, 0x22, 0x33, 0x44},
     kQuietDrainAndCommand + 1 * kMs,
     0},
};

class PatternTest : public ExchangeTest,
                    public ::testing::WithParamInterface<PatternCase> {};

TEST_P(PatternTest, MovesTheBytesItShould) {
  const PatternCase& c = GetParam();
  const std::int64_t start = port_.Now();
  const auto waiting = static_cast<std::int64_t>(c.waiting.size());
  line(1).Arrive(start - (1 + waiting) * kMs, c.waiting, 1 * kMs);
  line(1).on_write = [reply = c.reply](Line& l, std::int64_t at, const Bytes&) {
    l.Arrive(at + 1 * kMs, reply);
  };
  std::fill(std::begin(TransmitArea), std::end(TransmitArea), 0xEE);
  Transmit(c.frame);
  std::memcpy(ReceiveArea, "\x11\x22\x33\x44", 4);

  c.run();
  EXPECT_EQ(port_.CallKinds(), c.calls);
  EXPECT_EQ(line(1).sent, c.frame);
  const auto reads = port_.CallsOf(Call::kReadFile);
  EXPECT_EQ(reads.empty() ? 0 : reads.back().asked, c.asked);
  EXPECT_EQ(ReceiveHead(4), c.area);
  EXPECT_EQ(port_.Now() - start, c.took);
  EXPECT_EQ(line(1).Queued(port_.Now() + 100 * kMs), c.queued);
  const auto& calls = port_.calls();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_TRUE(calls[i].overlapped_null) << i;
    // A read that follows a write starts as soon as the write has ended.
    if (i > 0 && calls[i].call == Call::kReadFile &&
        calls[i - 1].call == Call::kWriteFile) {
      EXPECT_EQ(calls[i].start_ns, calls[i - 1].end_ns) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, PatternTest, ::testing::ValuesIn(kPatterns),
                         [](const ::testing::TestParamInfo<PatternCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ExchangeTest, ShortOrGappedRepliesKeepTheOldBytes) {
  struct Case {
    const char* what;
    Bytes reply;
    std::int64_t spacing;
    Bytes area;
  } cases[] = {
      {"full", {5, 6, 7, 8}, kByte9600, {5, 6, 7, 8}},
      {"two bytes", {5, 6}, kByte9600, {5, 6, 3, 4}},
      // More than 10 ms after the first byte: the interval timer ends it.
      {"gap past the interval", {5, 6}, 11 * kMs, {5, 2, 3, 4}},
      {"gap within the interval", {5, 6}, 10 * kMs, {5, 6, 3, 4}},
  };
  for (const Case& c : cases) {
    std::memcpy(ReceiveArea, "\x01\x02\x03\x04", 4);
    line(1).on_byte = [&c](Line& l, std::int64_t at, std::uint8_t) {
      l.Arrive(at, c.reply, c.spacing);
    };
    Transmit({0x01});
    CheckedExchange(1, 4, std::nullopt);
    EXPECT_EQ(ReceiveHead(4), c.area) << c.what;
    port_.Advance(100 * kMs);
    link::DrainInput(1);  // what came late
  }
}

// What a plain send wrote counts towards the wait before the next reply. A
// write may end once its bytes are queued, so the library reckons they
// leave after it: twelve bytes, then a two-byte frame, are not all gone
// within the reply's 5 ms of slack, and the port is asked whether they are.
// (Two bytes alone would be: AcknowledgedSendReadsTheReplyByte.)
TEST_F(ExchangeTest, APlainSendsBytesCountBeforeTheNextReply) {
  Transmit({0x66, 0x04, 0x66, 0x01, 0x44, 1, 0x44, 2, 0x44, 3, 0x66, 0x08});
  port_.ClearCalls();
  PlainSend(1, 12);
  AcknowledgedSend(1, 2);
  EXPECT_EQ(port_.CallKinds(),
            (std::vector<Call>{Call::kWriteFile, Call::kWriteFile,
                               Call::kClearCommError, Call::kReadFile}));
}

TEST_F(ExchangeTest, AGivenUpDrainSendsNothingAndKeepsThePreset) {
  line(1).Chatter(port_.Now(), kByte9600);
  ReceiveArea[1] = 0x77;
  Transmit({0x88});
  CheckedExchange(1, 1, 0x88);
  EXPECT_TRUE(port_.CallsOf(Call::kWriteFile).empty());
  EXPECT_TRUE(line(1).sent.empty());
  EXPECT_EQ(port_.calls().back().call, Call::kReadFile);
  EXPECT_EQ(ReceiveHead(2), (Bytes{0x88, 0x77}));
}

}  // namespace
}  // namespace pelcor::test
