// Every export but InitComm refuses a port that is out of range or not open,
// without a system call and without changing any state.
#include <climits>
#include <set>
#include <string>

#include "export_list.h"
#include "library_fixture.h"
#include "refusal_list.h"

namespace pelcor::test {
namespace {

using RefusalTest = LibraryTest;

TEST_F(RefusalTest, PortsNotOpenAreRefusedWithoutASystemCall) {
  Open(1);
  ASSERT_EQ(CloseComm(1), 0);  // closed: the slot still holds the handle
  Open(3);                     // open, and must stay untouched
  CompareLatch[0] = 1;
  std::fill(std::begin(ReceiveArea), std::end(ReceiveArea), 0x5A);
  port_.ClearCalls();
  for (const RefusalRow& r : kRefusalList) {
    for (int32_t port : {1, 2, 0, 5, -1, INT_MIN, INT_MAX}) {
      const StateSnapshot before = StateSnapshot::Take();
      EXPECT_EQ(CallRow(r, port), r.refused) << r.name << " " << port;
      EXPECT_TRUE(port_.calls().empty()) << r.name << " " << port;
      EXPECT_TRUE(StateSnapshot::Take() == before) << r.name << " " << port;
    }
  }
  EXPECT_TRUE(line(1).sent.empty());
}

// The one table of refusals, which the shared library's and the DLLs' suites
// use too, names every export but InitComm, and each name calls its export.
TEST(RefusalList, HasEveryExportButInitComm) {
  std::set<std::string> tabled, listed;
  for (const RefusalRow& r : kRefusalList) {
    tabled.insert(r.name);
    EXPECT_NE(CallRow(r, 0), -12345) << r.name;
  }
  for (const ExportRow& e : kExportList) {
    if (std::string(e.name) != "InitComm") listed.insert(e.name);
  }
  EXPECT_EQ(tabled, listed);
}

}  // namespace
}  // namespace pelcor::test
