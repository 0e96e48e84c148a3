// The header's export table and declarations against the tests' own list of
// the fourteen exports: ordinal, name, and the number of 32-bit arguments
// that each function really takes.
#include "export_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "pelcor.h"

namespace pelcor::test {
namespace {

// The argument count of an exported function, checked to be all int32_t in
// and int32_t out.
template <typename... Args>
constexpr int ArgCount(std::int32_t(PELCOR_CALL*)(Args...)) {
  static_assert((std::is_same_v<Args, std::int32_t> && ...),
                "every argument is a 32-bit signed integer");
  return sizeof...(Args);
}

struct Declared {
  int ordinal;
  std::string name;
  int argc;
  bool operator==(const Declared&) const = default;
};

void PrintTo(const Declared& d, std::ostream* os) {
  *os << d.ordinal << " " << d.name << "/" << d.argc;
}

std::vector<Declared> Expected() {
  std::vector<Declared> rows;
  for (const ExportRow& r : kExportList)
    rows.push_back({r.ordinal, r.name, r.argc});
  return rows;
}

TEST(ExportList, TheHeadersTableHasTheFourteenRows) {
  std::vector<Declared> table;
#define PELCOR_ROW(ordinal, name, argc, params) \
  table.push_back({ordinal, #name, argc});
  PELCOR_EXPORT_TABLE(PELCOR_ROW)
#undef PELCOR_ROW
  EXPECT_EQ(table, Expected());
}

TEST(ExportList, TheDeclarationsTakeTheListedArguments) {
  // Each function's real type, by name; the ordinal is the list's own.
  const std::vector<Declared> declared = {
      {1, "ReadPosition", ArgCount(&ReadPosition)},
      {2, "ResetCounter", ArgCount(&ResetCounter)},
      {3, "Initialize", ArgCount(&Initialize)},
      {4, "SetMultiplier", ArgCount(&SetMultiplier)},
      {5, "SetPosition", ArgCount(&SetPosition)},
      {6, "Ping", ArgCount(&Ping)},
      {7, "SetCompare", ArgCount(&SetCompare)},
      {8, "PassedCompare", ArgCount(&PassedCompare)},
      {9, "EnableIndex", ArgCount(&EnableIndex)},
      {10, "DisableIndex", ArgCount(&DisableIndex)},
      {11, "InitComm", ArgCount(&InitComm)},
      {12, "CloseComm", ArgCount(&CloseComm)},
      {13, "ChangeLocalBaudRate", ArgCount(&ChangeLocalBaudRate)},
      {14, "ChangeBaud", ArgCount(&ChangeBaud)},
  };
  EXPECT_EQ(declared, Expected());
}

}  // namespace
}  // namespace pelcor::test
