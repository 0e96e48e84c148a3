// libpelcor.so's refused results, against the literal table of
// refusal_list.h: every export called on a port number outside 1 to 4, on a
// port that was never opened, and on a port that was opened and closed
// again. A refused call touches no
// port, so no device is needed; the one open goes to a bare pseudo-terminal.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "pelcor.h"
#include "pty_support.h"
#include "refusal_list.h"

namespace pelcor::test {
namespace {

void ExpectRefused(std::int32_t port) {
  for (const RefusalRow& r : kRefusalList) {
    EXPECT_EQ(CallRow(r, port), r.refused) << r.name << "(" << port << ")";
  }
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
