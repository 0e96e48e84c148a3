// The benchmark's case table (bench/cases.h) against the tests' own list of
// the fourteen exports: one case per export, under the export's name, in
// ordinal order, which is the order that the benchmark and its peers run and
// report them in.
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

}  // namespace
}  // namespace pelcor::test
