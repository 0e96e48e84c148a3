// The serial services that the library asks of the operating system, in the
// Win32 vocabulary (base/win32_records.h). The library links against exactly
// one implementation of these functions: the Win32 backend, the POSIX
// backend, or the tests' scripted port.
#ifndef PELCOR_PLATFORM_SERIAL_H
#define PELCOR_PLATFORM_SERIAL_H

#include <cstdint>

#include "base/win32_records.h"

namespace pelcor::os {

// The last-error code that stands for "not a valid handle" on this platform:
// ERROR_INVALID_HANDLE on Windows, EBADF on POSIX systems.
extern const DWORD kInvalidHandleError;

HANDLE CreateFileA(const char* name, DWORD access, DWORD share_mode,
                   void* security, DWORD disposition, DWORD flags,
                   HANDLE template_file);
BOOL GetCommState(HANDLE h, DCB* dcb);
BOOL SetCommState(HANDLE h, DCB* dcb);
BOOL SetCommMask(HANDLE h, DWORD mask);
BOOL SetupComm(HANDLE h, DWORD in_queue, DWORD out_queue);
BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts);
BOOL PurgeComm(HANDLE h, DWORD flags);
BOOL WriteFile(HANDLE h, const void* data, DWORD size, DWORD* written,
               void* overlapped);
BOOL ReadFile(HANDLE h, void* data, DWORD size, DWORD* read, void* overlapped);
BOOL GetCommModemStatus(HANDLE h, DWORD* status);
DWORD GetLastError();
BOOL CloseHandle(HANDLE h);
// Reports the port's queues in `stat` and its line errors since the last
// call in `errors` (either may be null), and clears those errors. A write
// returns once the driver has its bytes; cbOutQue counts those still to go.
BOOL ClearCommError(HANDLE h, DWORD* errors, COMSTAT* stat);
// Suspends the calling thread for at least `ms` milliseconds.
void Sleep(DWORD ms);

// A monotonic clock in nanoseconds, for the bound on draining a line that
// never falls quiet. Only differences between readings mean anything.
std::int64_t MonotonicNanos();

}  // namespace pelcor::os

#endif
