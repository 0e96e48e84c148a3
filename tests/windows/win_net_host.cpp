// The host of the network-port test under Wine: drives, through Pelcor.DLL,
// ports that the test has pointed at serial device servers on the Linux
// side (COM1 to COM3 in the environment, COM4 in the registry), and prints
// one line per call, "<call> = <result> @ <start> <end>", the times as
// FILETIME ticks of the system clock (which Wine reads from the Linux one).
// After a refused open it prints the thread's last error the same way.
#include <windows.h>

#include <cstdio>

#include "pelcor.h"
#include "win_host_lines.h"

namespace {

// The start is taken before the call's arguments, the end after the call;
// the last error is read before anything else can change it.
#define SHOW(call)                                \
  do {                                            \
    const unsigned long long start_ = Now();      \
    const long result_ = static_cast<long>(call); \
    const DWORD error_ = ::GetLastError();        \
    Show(#call, result_, start_);                 \
    last_error = error_;                          \
  } while (0)

}  // namespace

int main() {
  DWORD last_error = 0;
  // COM1: a device behind a server named in PELCOR_COM1.
  SHOW(InitComm(1));
  SHOW(Ping(1));
  SHOW(SetCompare(1, -1));  // 0xFF data bytes
  SHOW(ReadPosition(1));    // 0xFF in the reply
  SHOW(PassedCompare(1));   // CTS as the server reported it
  SHOW(CloseComm(1));
  // COM2: a server's address where nothing listens.
  SHOW(InitComm(2));
  Show("GetLastError()", static_cast<long>(last_error), Now());
  // COM3: a server that goes away in the middle of the ping.
  SHOW(InitComm(3));
  SHOW(Ping(3));
  SHOW(PassedCompare(3));  // the error of a port that is gone
  SHOW(CloseComm(3));
  // COM4: a device behind a server named in the registry.
  SHOW(InitComm(4));
  SHOW(Ping(4));
  SHOW(CloseComm(4));
  std::fflush(stdout);
  return 0;
}
