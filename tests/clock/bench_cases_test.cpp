// The benchmark's case table (bench/cases.h) against the tests' own list of
// the fourteen exports: one case per export, under the export's name, in
// ordinal order, which is the order that the benchmark and its peers run and
// report them in. And each case's floor and the waits that run out in it,
// against the link timeouts written out here: the library's targets are
// judged on the calls whose timed waits run out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/cases.h"
#include "export_list.h"

namespace pelcor::test {
namespace {

TEST(BenchCases, OneCasePerExportInOrdinalOrder) {
  std::vector<std::string> cases, listed;
  for (const bench::Case& c : bench::kCases) cases.push_back(c.name);
  for (const ExportRow& e : kExportList) listed.push_back(e.name);
  EXPECT_EQ(cases, listed);
  EXPECT_EQ(bench::kCaseCount, 14u);
}

// On a pseudo-terminal replies come at once and writes never wait, so only
// timeouts count: the 12 ms quiet read of the drain, and the reply read of
// 10 ms + 2 ms a byte (12 ms for one byte, 18 ms for four) when the device
// is silent.
struct Floor {
  const char* name;
  double answering_ms, silent_ms;
  int answering_waits_out, silent_waits_out;
};

// clang-format off
constexpr Floor kFloors[] = {
    {"ReadPosition", 12, 30, 1, 2},
    {"ResetCounter", 0, 0, 0, 0},
    {"Initialize", 0, 12, 0, 1},
    {"SetMultiplier", 0, 12, 0, 1},
    {"SetPosition", 0, 0, 0, 0},
    {"Ping", 12, 24, 1, 2},
    {"SetCompare", 0, 0, 0, 0},
    {"PassedCompare", 0, 0, 0, 0},
    {"EnableIndex", 12, 24, 1, 2},
    {"DisableIndex", 12, 24, 1, 2},
    {"InitComm", 0, 0, 0, 0},
    {"CloseComm", 0, 0, 0, 0},
    {"ChangeLocalBaudRate", 0, 0, 0, 0},
    {"ChangeBaud", 0, 12, 0, 1},
};
// clang-format on

TEST(BenchCases, FloorsAndExpiringWaitsAreThoseOfTheTimeouts) {
  ASSERT_EQ(std::size(kFloors), bench::kCaseCount);
  for (std::size_t i = 0; i < bench::kCaseCount; ++i) {
    const bench::Case& c = bench::kCases[i];
    const Floor& want = kFloors[i];
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.name, want.name);
    EXPECT_DOUBLE_EQ(c.floor_ms[0], want.answering_ms);
    EXPECT_DOUBLE_EQ(c.floor_ms[1], want.silent_ms);
    EXPECT_EQ(c.expiring_waits[0], want.answering_waits_out);
    EXPECT_EQ(c.expiring_waits[1], want.silent_waits_out);
    EXPECT_EQ(bench::WaitRunsOut(c, bench::Kind::kAnswering),
              want.answering_waits_out > 0);
    EXPECT_EQ(bench::WaitRunsOut(c, bench::Kind::kSilent),
              want.silent_waits_out > 0);
  }
}

}  // namespace
}  // namespace pelcor::test
