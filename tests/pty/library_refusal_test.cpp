// libpelcor.so's refused results, written out as literals: every export
// called on a port number outside 1 to 4, on a port that was never opened,
// and on a port that was opened and closed again. A refused call touches no
// port, so no device is needed; the one open goes to a bare pseudo-terminal.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <set>
#include <string>

#include "export_list.h"
#include "pelcor.h"
#include "pty_support.h"

namespace pelcor::test {
namespace {

// PassedCompare passes on the system's invalid-handle code: EBADF on Linux.
constexpr std::int32_t kBadFileNumber = 9;

struct Refusal {
  const char* name;
  std::int32_t (*call)(std::int32_t port);
  std::int32_t refused;
};

// The further arguments are ones an open port would take (a known multiplier,
// a speed with a code), so that only the port can be the reason to refuse.
const Refusal kRefusals[] = {
    {"ReadPosition", [](std::int32_t p) { return ReadPosition(p); }, 0},
    {"ResetCounter", [](std::int32_t p) { return ResetCounter(p); }, 1},
    {"Initialize", [](std::int32_t p) { return Initialize(p, 0x5A, 1000); }, 1},
    {"SetMultiplier", [](std::int32_t p) { return SetMultiplier(p, 2); }, 1},
    {"SetPosition", [](std::int32_t p) { return SetPosition(p, 1000); }, 1},
    {"Ping", [](std::int32_t p) { return Ping(p); }, 0},
    {"SetCompare", [](std::int32_t p) { return SetCompare(p, 2000); }, 1},
    {"PassedCompare", [](std::int32_t p) { return PassedCompare(p); },
     kBadFileNumber},
    {"EnableIndex", [](std::int32_t p) { return EnableIndex(p); }, 1},
    {"DisableIndex", [](std::int32_t p) { return DisableIndex(p); }, 1},
    {"CloseComm", [](std::int32_t p) { return CloseComm(p); }, 0},
    {"ChangeLocalBaudRate",
     [](std::int32_t p) { return ChangeLocalBaudRate(p, 19200); }, 1},
    {"ChangeBaud", [](std::int32_t p) { return ChangeBaud(p, 9600); }, 1},
};

void ExpectRefused(std::int32_t port) {
  for (const Refusal& r : kRefusals) {
    EXPECT_EQ(r.call(port), r.refused) << r.name << "(" << port << ")";
  }
}

TEST(LibraryRefusal, TheTableHasEveryExportButInitComm) {
  std::set<std::string> tabled, listed;
  for (const Refusal& r : kRefusals) tabled.insert(r.name);
  for (const ExportRow& e : kExportList) {
    if (std::string(e.name) != "InitComm") listed.insert(e.name);
  }
  EXPECT_EQ(tabled, listed);
}

TEST(LibraryRefusal, PortNumbersOutsideOneToFour) {
  for (std::int32_t port : {0, 5, -1, INT_MIN, INT_MAX}) {
    ExpectRefused(port);
    EXPECT_EQ(InitComm(port), 1) << "InitComm(" << port << ")";
  }
}

// COM4 is left to the next test, so that it is still never opened when the
// tests share one process.
TEST(LibraryRefusal, PortsNeverOpened) {
  for (std::int32_t port : {1, 2, 3}) ExpectRefused(port);
}

TEST(LibraryRefusal, APortOpenedAndClosedAgain) {
  BarePty line;
  PointPortAt(4, line.slave_path());
  ASSERT_EQ(InitComm(4), 0);
  ASSERT_EQ(CloseComm(4), 0);
  ExpectRefused(4);
}

}  // namespace
}  // namespace pelcor::test
