// What the Windows hosts of the Wine tests share: the line each prints per
// call, "<call> = <result> @ <start> <end>", the times as FILETIME ticks of
// the system clock (which Wine reads from the Linux one), so that the test
// on the Linux side can tell whether the machine stalled during that call.
#ifndef PELCOR_TESTS_WINDOWS_WIN_HOST_LINES_H
#define PELCOR_TESTS_WINDOWS_WIN_HOST_LINES_H

#include <windows.h>

#include <cstdio>

inline unsigned long long Now() {
  FILETIME t{};
  ::GetSystemTimePreciseAsFileTime(&t);
  return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
         t.dwLowDateTime;
}

inline void Show(const char* call, long result, unsigned long long start) {
  const unsigned long long end = Now();
  // In hexadecimal halves: not every C runtime's printf knows %llu.
  std::printf("%s = %ld @ 0x%08lx%08lx 0x%08lx%08lx\n", call, result,
              static_cast<unsigned long>(start >> 32),
              static_cast<unsigned long>(start & 0xFFFFFFFF),
              static_cast<unsigned long>(end >> 32),
              static_cast<unsigned long>(end & 0xFFFFFFFF));
}

#endif
