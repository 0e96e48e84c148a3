// What each export gives when it refuses a port (a number outside 1 to 4, or
// a port that is not open), written out by hand, with further arguments that
// an open port would take (a known multiplier, a speed with a code), so that
// only the port can be the reason. The scripted-port suite, libpelcor.so's
// suite and the DLLs' suite all judge against this one table.
#ifndef PELCOR_TESTS_REFUSAL_LIST_H
#define PELCOR_TESTS_REFUSAL_LIST_H

#include <cstdint>
#include <cstring>

#include "pelcor.h"

namespace pelcor::test {

// PassedCompare passes on the system's invalid-handle code:
// ERROR_INVALID_HANDLE on Windows, EBADF on Linux.
#ifdef _WIN32
inline constexpr std::int32_t kInvalidHandleCode = 6;
#else
inline constexpr std::int32_t kInvalidHandleCode = 9;
#endif

struct RefusalRow {
  const char* name;
  std::int32_t second, third;  // the arguments after the port, if any
  std::int32_t refused;
};

// clang-format off
inline constexpr RefusalRow kRefusalList[] = {
    {"ReadPosition", 0, 0, 0},
    {"ResetCounter", 0, 0, 1},
    {"Initialize", 0x5A, 1000, 1},
    {"SetMultiplier", 2, 0, 1},
    {"SetPosition", 1000, 0, 1},
    {"Ping", 0, 0, 0},
    {"SetCompare", 2000, 0, 1},
    {"PassedCompare", 0, 0, kInvalidHandleCode},
    {"EnableIndex", 0, 0, 1},
    {"DisableIndex", 0, 0, 1},
    {"CloseComm", 0, 0, 0},
    {"ChangeLocalBaudRate", 19200, 0, 1},
    {"ChangeBaud", 9600, 0, 1},
};
// clang-format on

// Calls the export of the row's name, as linked, on `port`.
inline std::int32_t CallRow(const RefusalRow& r, std::int32_t port) {
  const auto is = [&](const char* name) {
    return std::strcmp(r.name, name) == 0;
  };
  if (is("ReadPosition")) return ReadPosition(port);
  if (is("ResetCounter")) return ResetCounter(port);
  if (is("Initialize")) return Initialize(port, r.second, r.third);
  if (is("SetMultiplier")) return SetMultiplier(port, r.second);
  if (is("SetPosition")) return SetPosition(port, r.second);
  if (is("Ping")) return Ping(port);
  if (is("SetCompare")) return SetCompare(port, r.second);
  if (is("PassedCompare")) return PassedCompare(port);
  if (is("EnableIndex")) return EnableIndex(port);
  if (is("DisableIndex")) return DisableIndex(port);
  if (is("CloseComm")) return CloseComm(port);
  if (is("ChangeLocalBaudRate")) return ChangeLocalBaudRate(port, r.second);
  if (is("ChangeBaud")) return ChangeBaud(port, r.second);
  return -12345;  // a name not in pelcor.h: no export gives this
}

}  // namespace pelcor::test

#endif
