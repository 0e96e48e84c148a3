// The serial services of the machine's own ports, as serial.h names them:
// posix_serial.cpp and win32_serial.cpp each implement them for their
// system. serial_dispatch.cpp gives each call of serial.h to them, or to
// net_port.h when the port is a connection to a serial device server.
#ifndef PELCOR_PLATFORM_LOCAL_SERIAL_H
#define PELCOR_PLATFORM_LOCAL_SERIAL_H

#include <cstddef>

#include "base/win32_records.h"

namespace pelcor::os::local {

// The path that the user set for the device name "COM1" to "COM4" (an
// environment variable, or where the system keeps such settings), at least
// until the next call; where it must be copied, it goes into `room`. Null
// when none is set, or when it does not fit the room.
const char* ConfiguredPath(const char* device, char* room, std::size_t size);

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
BOOL CloseHandle(HANDLE h);
BOOL ClearCommError(HANDLE h, DWORD* errors, COMSTAT* stat);

}  // namespace pelcor::os::local

#endif
