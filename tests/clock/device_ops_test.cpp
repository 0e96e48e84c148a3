// Each device export's exchange on the line, against far ends that answer,
// stay silent, echo, answer short or had their answer waiting before the
// call; how ReceiveArea carries over from one export to the next; refusals,
// speed changes and failed calls. The bytes of each frame are checked in
// frames_test.cpp, the patterns themselves in exchange_test.cpp.
#include <climits>
#include <functional>
#include <map>

#include "library_fixture.h"
#include "line_oracle.h"

namespace pelcor::test {
namespace {

constexpr std::int64_t kByte9600 = oracle::ByteNs(9600);

enum Device { kAnswers, kSilent, kEchoes, kShort, kAnsweredBefore };
const char* const kDeviceNames[] = {"Answers", "Silent", "Echoes",
                                    "AnswersShort", "AnsweredBefore"};
void PrintTo(Device d, std::ostream* os) { *os << kDeviceNames[d]; }

// The reply of a well-behaved device to each whole frame.
Bytes Answer(const Bytes& frame) {
  static const std::map<std::uint8_t, Bytes> replies = {
      {0x01, {0x2C, 0x01, 0x00, 0x00}},  // count 300
      {0x41, {0x34}},
      {0x88, {0x45}},
      {0x99, {0x44}},
      {0x77, {0x06}},
      {0x22, {0x06}},
  };
  if (frame.size() == 2 && frame[0] == 0x66 && frame[1] >= 0xC0) return {0x06};
  auto it = replies.find(frame[0]);
  return it == replies.end() ? Bytes{} : it->second;
}

// kAnsweredBefore: `waiting` is in the input queue before the call, every
// byte of it at least 2 ms old, and nothing more comes.
void Attach(Line& line, Device device, const Bytes& waiting, std::int64_t now) {
  if (device == kAnsweredBefore) {
    line.Arrive(now - 5 * kMs, waiting, 1 * kMs);
    return;
  }
  line.on_write = [device](Line& l, std::int64_t at, const Bytes& frame) {
    Bytes reply;
    switch (device) {
      case kAnswers:
        reply = Answer(frame);
        break;
      case kEchoes:
        reply = frame;
        break;
      case kShort:
        reply = Answer(frame);
        if (reply.size() > 2) reply.resize(2);
        break;
      case kSilent:
      case kAnsweredBefore:
        break;
    }
    l.Arrive(at + 1 * kMs, reply);
  };
}

enum Pattern {
  kChecked,
  kPlain,
  kAcknowledged,
  kAcknowledgedLong,
  kAcknowledgedThenSpeed,
  kAcknowledgedLongThenSpeed
};

std::vector<Call> Calls(Pattern p) {
  switch (p) {
    // A frame that leaves within a reply's 5 ms of slack (a command byte or
    // two at 9600 bit/s) is read after without a question to the port.
    case kChecked:
      return {Call::kSetCommTimeouts, Call::kSetCommTimeouts, Call::kPurgeComm,
              Call::kReadFile,        Call::kWriteFile,       Call::kReadFile};
    case kPlain:
      return {Call::kWriteFile};
    case kAcknowledged:
      return {Call::kWriteFile, Call::kReadFile};
    // A longer one (six bytes at 9600 bit/s: 6.25 ms) makes the port say
    // whether it has left (ClearCommError); on this port it has.
    case kAcknowledgedLong:
      return {Call::kWriteFile, Call::kClearCommError, Call::kReadFile};
    // Before the speed changes the port is always asked; nothing waits to
    // go out, so the new speed follows at once, and the timeouts for it
    // after that.
    case kAcknowledgedThenSpeed:
      return {Call::kWriteFile, Call::kReadFile, Call::kClearCommError,
              Call::kSetCommState, Call::kSetCommTimeouts};
    case kAcknowledgedLongThenSpeed:
      return {Call::kWriteFile,    Call::kClearCommError,
              Call::kReadFile,     Call::kClearCommError,
              Call::kSetCommState, Call::kSetCommTimeouts};
  }
  return {};
}

struct ExportCase {
  const char* name;
  std::function<int32_t()> call;
  Pattern pattern;
  DWORD asked;            // bytes asked for by the last read (0: none)
  Bytes answer;           // its answer, for kAnsweredBefore
  std::int64_t quiet;     // how long the call takes with the device silent
  int32_t results[5];     // by Device
  std::uint8_t area0[5];  // ReceiveArea[0] afterwards, by Device
};

// ReceiveArea holds AA BB CC DD before every call.
const ExportCase kExports[] = {
    // The drain's quiet read, the command byte, the reply's read bound.
    {"ReadPosition",
     [] { return ReadPosition(1); },
     kChecked,
     4,
     {0x2C, 0x01, 0x00, 0x00},
     12 * kMs + kByte9600 + 18 * kMs,
     {300, static_cast<int32_t>(0xDDCCBBAA), static_cast<int32_t>(0xDDCCBB01),
      static_cast<int32_t>(0xDDCC012C), static_cast<int32_t>(0xDDCCBBAA)},
     {0x2C, 0xAA, 0x01, 0x2C, 0xAA}},
    {"ResetCounter",
     [] { return ResetCounter(1); },
     kPlain,
     0,
     {0x06},
     2 * kByte9600,
     {0, 0, 0, 0, 0},
     {0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
    {"SetPosition",
     [] { return SetPosition(1, 0x12345678); },
     kPlain,
     0,
     {0x06},
     12 * kByte9600,
     {0, 0, 0, 0, 0},
     {0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
    {"SetCompare",
     [] { return SetCompare(1, -1); },
     kPlain,
     0,
     {0x06},
     8 * kByte9600,
     {0, 0, 0, 0, 0},
     {0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
    {"SetMultiplier",
     [] { return SetMultiplier(1, 4); },
     kAcknowledged,
     1,
     {0x06},
     2 * kByte9600 + 12 * kMs,
     {0, 0, 0, 0, 0},
     {0x06, 0xAA, 0x66, 0x06, 0x06}},
    {"Ping",
     [] { return Ping(1); },
     kChecked,
     1,
     {0x34},
     12 * kMs + kByte9600 + 12 * kMs,
     {1, 0, 0, 1, 0},
     {0x34, 0x41, 0x41, 0x34, 0x41}},
    {"EnableIndex",
     [] { return EnableIndex(1); },
     kChecked,
     1,
     {0x45},
     12 * kMs + kByte9600 + 12 * kMs,
     {0, 1, 1, 0, 1},
     {0x45, 0x88, 0x88, 0x45, 0x88}},
    {"DisableIndex",
     [] { return DisableIndex(1); },
     kChecked,
     1,
     {0x44},
     12 * kMs + kByte9600 + 12 * kMs,
     {0, 1, 1, 0, 1},
     {0x44, 0x99, 0x99, 0x44, 0x99}},
    {"ChangeBaud",
     [] { return ChangeBaud(1, 19200); },
     kAcknowledgedThenSpeed,
     1,
     {0x06},
     2 * kByte9600 + 12 * kMs,
     {0, 0, 0, 0, 0},
     {0x06, 0xAA, 0x77, 0x06, 0x06}},
    {"Initialize",
     [] { return Initialize(1, 0x105, 0x0A0B0C0D); },
     kAcknowledgedLong,
     1,
     {0x06},
     6 * kByte9600 + 12 * kMs,
     {0, 0, 0, 0, 0},
     {0x06, 0xAA, 0x22, 0x06, 0x06}},
};

void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.name; }

using ExportParam = std::tuple<ExportCase, Device>;

class DeviceExportTest : public LibraryTest,
                         public ::testing::WithParamInterface<ExportParam> {};

TEST_P(DeviceExportTest, ExchangesAsItsPatternSays) {
  const auto& [c, device] = GetParam();
  Open(1);
  port_.Advance(1000 * kMs);
  Attach(line(1), device, c.answer, port_.Now());
  std::memcpy(ReceiveArea, "\xAA\xBB\xCC\xDD", 4);
  const std::int64_t start = port_.Now();

  EXPECT_EQ(c.call(), c.results[device]);
  if (device == kSilent) {
    EXPECT_EQ(port_.Now() - start, c.quiet);
  }
  EXPECT_EQ(port_.CallKinds(), Calls(c.pattern));
  const auto reads = port_.CallsOf(Call::kReadFile);
  EXPECT_EQ(reads.empty() ? 0 : reads.back().asked, c.asked);
  EXPECT_EQ(ReceiveArea[0], c.area0[device]);
  const std::optional<os::HANDLE> handle = port_.OpenHandle("COM1");
  ASSERT_TRUE(handle);
  for (const CallRecord& r : port_.calls()) {
    EXPECT_EQ(r.handle, *handle) << CallName(r.call);
    EXPECT_TRUE(r.overlapped_null) << CallName(r.call);
  }
}

INSTANTIATE_TEST_SUITE_P(Exports, DeviceExportTest,
                         ::testing::Combine(::testing::ValuesIn(kExports),
                                            ::testing::Values(kAnswers, kSilent,
                                                              kEchoes, kShort,
                                                              kAnsweredBefore)),
                         [](const ::testing::TestParamInfo<ExportParam>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  "_" + kDeviceNames[std::get<1>(info.param)];
                         });

class DeviceOpsTest : public LibraryTest {
 protected:
  void SetUp() override {
    Open(1);
    Open(2);
    port_.Advance(1000 * kMs);
  }
  // The far end of `port` answers the next write with `reply`, once.
  void AnswerOnce(int port, const Bytes& reply) {
    line(port).on_write = [reply](Line& l, std::int64_t at, const Bytes&) {
      l.Arrive(at, reply);
      l.on_write = nullptr;
    };
  }
};

// One export call; the far end of `port` answers it with `reply` (nothing
// when empty), and the other port stays silent.
struct CarryStep {
  std::function<int32_t()> call;
  int port;
  Bytes reply;
  int32_t result;
};

struct CarryCase {
  const char* name;
  std::vector<CarryStep> steps;
};

void PrintTo(const CarryCase& c, std::ostream* os) { *os << c.name; }

// ReceiveArea is shared by all exports and ports, and a byte that does not
// come keeps what the area held: zero at load, or what the last exchange on
// any port left there.
const CarryCase kCarryOvers[] = {
    {"FirstCountOnASilentDeviceIsZero",
     {{[] { return ReadPosition(1); }, 1, {}, 0}}},
    {"AShortCountReplyKeepsTheBytesOfTheLastOne",
     {{[] { return ReadPosition(1); }, 1, {0x01, 0x02, 0x03, 0x04}, 0x04030201},
      {[] { return ReadPosition(1); }, 1, {0x05, 0x00}, 0x04030005}}},
    {"AnUnansweredPingIsTheLowByteOfAnUnansweredCountOnAnotherPort",
     {{[] { return Ping(1); }, 1, {}, 0},
      {[] { return ReadPosition(2); }, 2, {}, 0x41}}},
    {"APingReplyLeftInTheAreaDoesNotAnswerTheNextPing",
     {{[] { return Ping(1); }, 1, {0x34}, 1},
      {[] { return Ping(2); }, 2, {}, 0}}},
    {"AnAcknowledgementIsTheLowByteOfAnUnansweredCount",
     {{[] { return SetMultiplier(1, 1); }, 1, {0x06}, 0},
      {[] { return ReadPosition(1); }, 1, {}, 0x06}}},
    // Only the first reply byte is read; the next acknowledged send takes
    // the second as its own.
    {"ABytePastThePingReplyAnswersTheNextAcknowledgedSend",
     {{[] { return Ping(1); }, 1, {0x34, 0x99}, 1},
      {[] { return Initialize(1, 0, 0); }, 1, {}, 0},
      {[] { return ReadPosition(1); }, 1, {}, 0x99}}},
};

class ReceiveAreaCarryOverTest
    : public DeviceOpsTest,
      public ::testing::WithParamInterface<CarryCase> {};

TEST_P(ReceiveAreaCarryOverTest, FollowsItsSequence) {
  int index = 0;
  for (const CarryStep& s : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    line(1).on_write = nullptr;
    line(2).on_write = nullptr;
    if (!s.reply.empty()) AnswerOnce(s.port, s.reply);
    EXPECT_EQ(s.call(), s.result);
  }
}

INSTANTIATE_TEST_SUITE_P(CarryOvers, ReceiveAreaCarryOverTest,
                         ::testing::ValuesIn(kCarryOvers),
                         [](const ::testing::TestParamInfo<CarryCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(DeviceOpsTest, WrongReplyBytesFailTheIndexCommands) {
  const std::tuple<std::function<int32_t()>, std::uint8_t, int32_t> cases[] = {
      {[] { return EnableIndex(1); }, 0x44, 1},
      {[] { return DisableIndex(1); }, 0x45, 1},
      {[] { return Ping(1); }, 0x35, 0},
  };
  for (const auto& [call, reply, result] : cases) {
    AnswerOnce(1, {reply});
    EXPECT_EQ(call(), result) << int{reply};
  }
}

TEST_F(DeviceOpsTest, RefusedMultipliersAndSpeedsSendNothing) {
  const std::pair<const char*, std::function<int32_t()>> cases[] = {
      {"SetMultiplier 3", [] { return SetMultiplier(1, 3); }},
      {"SetMultiplier 5", [] { return SetMultiplier(1, 5); }},
      {"SetMultiplier 8", [] { return SetMultiplier(1, 8); }},
      {"SetMultiplier -1", [] { return SetMultiplier(1, -1); }},
      {"ChangeBaud 300", [] { return ChangeBaud(1, 300); }},
      {"ChangeBaud 0", [] { return ChangeBaud(1, 0); }},
      {"ChangeBaud 9601", [] { return ChangeBaud(1, 9601); }},
      {"ChangeBaud INT_MIN", [] { return ChangeBaud(1, INT_MIN); }},
  };
  std::fill(std::begin(TransmitArea), std::end(TransmitArea), 0x11);
  std::fill(std::begin(ReceiveArea), std::end(ReceiveArea), 0x22);
  for (const auto& [what, call] : cases) {
    const StateSnapshot before = StateSnapshot::Take();
    EXPECT_EQ(call(), 1) << what;
    EXPECT_TRUE(port_.calls().empty()) << what;
    EXPECT_TRUE(StateSnapshot::Take() == before) << what;
  }
  EXPECT_EQ(line(1).dcb.BaudRate, 9600u);
}

TEST_F(DeviceOpsTest, ChangeBaudSwitchesThePcSideAfterTheAnswerWindow) {
  // Each change starts from the speed that the row before left (9600 for the
  // first); the command goes at that speed, 10 bits a byte, and the answer
  // window is the one-byte read bound of that speed's timeouts (at 2400 bit/s
  // 5 ms a byte plus 15).
  const struct {
    int32_t speed;
    std::int64_t old_byte_ns;
    std::int64_t window;
  } cases[] = {
      {19200, oracle::ByteNs(9600), 12 * kMs},
      {19200, oracle::ByteNs(19200), 12 * kMs},  // the speed already in
                                                 // use, applied again
      {115200, oracle::ByteNs(19200), 12 * kMs},
      {2400, oracle::ByteNs(115200), 12 * kMs},
      {9600, oracle::ByteNs(2400), 20 * kMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    port_.ClearCalls();
    EXPECT_EQ(ChangeBaud(1, c.speed), 0);
    const auto& calls = port_.calls();
    // Two bytes at 2400 bit/s take longer than a reply's slack: the port is
    // asked whether they have left before the answer window too.
    const bool long_frame = 2 * c.old_byte_ns > 5 * kMs;
    ASSERT_EQ(port_.CallKinds(), Calls(long_frame ? kAcknowledgedLongThenSpeed
                                                  : kAcknowledgedThenSpeed));
    const std::size_t read = long_frame ? 2 : 1;
    // The command and the answer window run at the old speed; nothing waits
    // to go out after them, so the window opens and the switch follows at
    // once.
    EXPECT_EQ(calls[0].Waited(), 2 * c.old_byte_ns);
    if (long_frame) {
      EXPECT_EQ(calls[1].stat.cbOutQue, 0u);
    }
    EXPECT_EQ(calls[read].Waited(), c.window);
    EXPECT_EQ(calls[read + 1].stat.cbOutQue, 0u);
    EXPECT_EQ(calls[read + 2].start_ns, calls[read].end_ns);
    EXPECT_EQ(calls[read + 2].dcb.BaudRate, static_cast<DWORD>(c.speed));
    EXPECT_EQ(line(1).dcb.BaudRate, static_cast<DWORD>(c.speed));
    EXPECT_EQ(LineSettings.BaudRate, static_cast<DWORD>(c.speed));
  }
}

TEST_F(DeviceOpsTest, FailedWritesAndReadsDoNotChangeTheFixedResults) {
  Attach(line(1), kAnswers, {}, port_.Now());
  // The device answers: without failures Ping gives 1 and EnableIndex 0.
  ASSERT_EQ(Ping(1), 1);
  ASSERT_EQ(EnableIndex(1), 0);
  for (Call failing : {Call::kWriteFile, Call::kReadFile}) {
    SCOPED_TRACE(CallName(failing));
    port_.FailAlways(failing, 1117);
    EXPECT_EQ(ResetCounter(1), 0);
    EXPECT_EQ(SetPosition(1, 5), 0);
    EXPECT_EQ(SetCompare(1, 5), 0);
    EXPECT_EQ(SetMultiplier(1, 1), 0);
    EXPECT_EQ(Initialize(1, 1, 1), 0);
    EXPECT_EQ(ChangeBaud(1, 9600), 0);
    EXPECT_EQ(Ping(1), 0);
    EXPECT_EQ(EnableIndex(1), 1);
    port_.Heal(failing);
    // Healed, the device is heard again: the zeros and ones above came from
    // the failures.
    port_.Advance(100 * kMs);
    ASSERT_EQ(Ping(1), 1);
  }
}

}  // namespace
}  // namespace pelcor::test
