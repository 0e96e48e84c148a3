// PassedCompare and the per-port latch on CTS: sequences of calls, each with
// the modem status it reads, what it returns and both latches afterwards.
#include <functional>
#include <optional>

#include "library_fixture.h"

namespace pelcor::test {
namespace {

constexpr DWORD kOff = 0;
constexpr DWORD kOn = 0x0010;  // MS_CTS_ON alone
constexpr DWORD kAllButCts = 0xFFFFFFEF;
constexpr DWORD kAll = 0xFFFFFFFF;

// One call of PassedCompare(port). `status` is what the port's modem status
// reads; when `fails_with` is set, reading it fails with that error code
// instead. `before` runs first, when given.
struct Step {
  int port;
  DWORD status;
  std::optional<DWORD> fails_with;
  int32_t result;
  std::uint8_t latch1, latch2;  // CompareLatch of ports 1 and 2 afterwards
  std::function<void()> before = nullptr;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

void ReopenPort1() {
  EXPECT_EQ(CloseComm(1), 0);
  EXPECT_EQ(InitComm(1), 0);
}

void DeviceCallsOnBothPorts() {
  Ping(1);
  EnableIndex(2);
  DisableIndex(1);
  ReadPosition(1);
  ResetCounter(2);
  SetPosition(2, 5);
  SetCompare(1, 6);
  SetMultiplier(2, 4);
  ChangeBaud(1, 19200);
  Initialize(2, 1, 2);
}

const Sequence kSequences[] = {
    {"FirstCallWithCtsOffReportsNoChange", {{1, kOff, {}, 0, 0, 0}}},
    {"FirstCallWithCtsOnReportsAChange", {{1, kOn, {}, 1, 1, 0}}},
    // Whatever CTS did between two calls (off and on again, say), only its
    // states at the calls are compared.
    {"SteadyCtsReportsNoChange",
     {{1, kOn, {}, 1, 1, 0}, {1, kOn, {}, 0, 1, 0}}},
    {"EveryRowOfTheLatchTable",
     {{1, kOff, {}, 0, 0, 0},
      {1, kOn, {}, 1, 1, 0},
      {1, kOn, {}, 0, 1, 0},
      {1, kOff, {}, 1, 0, 0},
      {1, kOff, {}, 0, 0, 0},
      {1, kOn, {}, 1, 1, 0}}},
    {"OnlyTheCtsBitCounts",
     {{1, kAllButCts, {}, 0, 0, 0},
      {1, kAll, {}, 1, 1, 0},
      {1, kOn, {}, 0, 1, 0},
      {1, kAllButCts, {}, 1, 0, 0}}},
    // CTS goes off while the reads fail: the latch keeps what it saw before.
    {"FailedReadsPassTheCodeOnAndKeepTheLatch",
     {{1, kOn, {}, 1, 1, 0},
      {1, kOff, 31u, 31, 1, 0},
      {1, kOff, 0u, 0, 1, 0},
      {1, kOff, 1u, 1, 1, 0},
      {1, kOff, 0xFFFFFFFFu, -1, 1, 0},
      {1, kOff, {}, 1, 0, 0}}},
    {"AfterAFailedReadCtsAsBeforeIsNoChange",
     {{1, kOn, {}, 1, 1, 0}, {1, kOff, 31u, 31, 1, 0}, {1, kOn, {}, 0, 1, 0}}},
    {"PortsHaveLatchesOfTheirOwn",
     {{1, kOn, {}, 1, 1, 0},
      {2, kOff, {}, 0, 1, 0},
      {2, kOn, {}, 1, 1, 1},
      {1, kOn, {}, 0, 1, 1},
      {1, kOff, {}, 1, 0, 1},
      {2, kOn, {}, 0, 0, 1}}},
    {"TheLatchOutlivesCloseAndReopen",
     {{1, kOn, {}, 1, 1, 0}, {1, kOn, {}, 0, 1, 0, ReopenPort1}}},
    // Port 1's latch set and port 2's clear: a device call that wrote either
    // would show in the next call's result.
    {"DeviceCallsLeaveEveryLatchAlone",
     {{1, kOn, {}, 1, 1, 0},
      {1, kOn, {}, 0, 1, 0, DeviceCallsOnBothPorts},
      {2, kOff, {}, 0, 1, 0}}},
};

class CompareMonitorTest : public LibraryTest,
                           public ::testing::WithParamInterface<Sequence> {
 protected:
  void SetUp() override {
    Open(1);
    Open(2);
  }
};

TEST_P(CompareMonitorTest, FollowsItsSequence) {
  int index = 0;
  for (const Step& s : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    if (s.before) s.before();
    line(s.port).modem_status = s.status;
    if (s.fails_with) port_.FailNext(Call::kGetCommModemStatus, *s.fails_with);
    port_.ClearCalls();

    EXPECT_EQ(PassedCompare(s.port), s.result);
    EXPECT_EQ(CompareLatch[0], s.latch1);
    EXPECT_EQ(CompareLatch[1], s.latch2);
    // It sends nothing; after a failed read, the system's error is read at
    // once.
    std::vector<Call> calls = {Call::kGetCommModemStatus};
    if (s.fails_with) calls.push_back(Call::kGetLastError);
    EXPECT_EQ(port_.CallKinds(), calls);
    const std::optional<os::HANDLE> handle = port_.OpenHandle(PortName(s.port));
    ASSERT_TRUE(handle && !port_.calls().empty());
    EXPECT_EQ(port_.calls()[0].handle, *handle);
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, CompareMonitorTest,
                         ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<Sequence>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pelcor::test
