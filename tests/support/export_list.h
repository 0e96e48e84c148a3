// The fourteen exports as the library promises them to its hosts: ordinal,
// name and argument count, written out by hand. Everything the build makes
// from pelcor.h's table (the header's declarations, the .def files, the
// shared library's symbols, the DLLs' export tables, the Python client's
// list, the benchmark's cases) is checked against this list, never against
// the table it was made from. export_list.py reads the same rows for the
// scripts.
#ifndef PELCOR_TESTS_EXPORT_LIST_H
#define PELCOR_TESTS_EXPORT_LIST_H

namespace pelcor::test {

struct ExportRow {
  int ordinal;
  const char* name;
  int argc;
};

// clang-format off
inline constexpr ExportRow kExportList[] = {
    {1, "ReadPosition", 1},
    {2, "ResetCounter", 1},
    {3, "Initialize", 3},
    {4, "SetMultiplier", 2},
    {5, "SetPosition", 2},
    {6, "Ping", 1},
    {7, "SetCompare", 2},
    {8, "PassedCompare", 1},
    {9, "EnableIndex", 1},
    {10, "DisableIndex", 1},
    {11, "InitComm", 1},
    {12, "CloseComm", 1},
    {13, "ChangeLocalBaudRate", 2},
    {14, "ChangeBaud", 2},
};
// clang-format on

}  // namespace pelcor::test

#endif
