// The host of the end-to-end test under Wine: drives the simulated device on
// COM2 through Pelcor.DLL (linked by its import library) and prints one line
// per call, "<call> = <result> @ <start> <end>", the times as FILETIME ticks
// of the system clock (which Wine reads from the Linux one), so that the
// test on the Linux side can tell whether the machine stalled during that
// very call. It compares the results with the frames that the device saw.
//
// First it asks Wine itself for COM2's modem status, so that the line's CTS
// is seen through the operating system's own call too.
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "pelcor.h"
#include "win_host_lines.h"

namespace {

// The start is taken before the call's arguments, the end after the call.
#define SHOW(call)                                \
  do {                                            \
    const unsigned long long start_ = Now();      \
    Show(#call, static_cast<long>(call), start_); \
  } while (0)

}  // namespace

int main() {
  HANDLE h = ::CreateFileA("COM2", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("CreateFileA(COM2) failed: error %lu\n", ::GetLastError());
    return 1;
  }
  DWORD status = 0;
  const BOOL read = ::GetCommModemStatus(h, &status);
  std::printf("modem status: %s %lu\n", read ? "ok" : "error",
              read ? status : ::GetLastError());
  ::CloseHandle(h);

  SHOW(InitComm(2));
  SHOW(InitComm(2));
  SHOW(Ping(2));
  SHOW(SetPosition(2, 0x12345678));
  SHOW(SetCompare(2, -1));
  SHOW(ReadPosition(2));
  SHOW(SetMultiplier(2, 4));
  SHOW(SetMultiplier(2, 3));
  SHOW(EnableIndex(2));
  SHOW(DisableIndex(2));
  SHOW(ChangeBaud(2, 19200));
  SHOW(Ping(2));
  SHOW(Initialize(2, 0x105, 0x0A0B0C0D));
  SHOW(PassedCompare(2));
  SHOW(PassedCompare(2));
  SHOW(CloseComm(2));
  // Reopened, the PC side starts at 9600 again while the device stays at
  // 19200, until the host moves its side alone.
  SHOW(InitComm(2));
  SHOW(Ping(2));
  SHOW(ChangeLocalBaudRate(2, 19200));
  SHOW(Ping(2));
  SHOW(ChangeBaud(2, 9600));
  SHOW(ReadPosition(2));
  SHOW(CloseComm(2));
  return 0;
}
