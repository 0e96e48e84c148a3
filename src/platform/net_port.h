// COM ports that are connections to a serial device server: the path of a
// port (PELCOR_COMn) "rfc2217://host:port" speaks RFC 2217, which carries
// the line settings, purges and the modem lines besides the bytes, and
// "tcp://host:port" is a raw bridge that carries the bytes alone.
//
// These are the serial services of serial.h for such a port, with the same
// results, errors and timeouts as a local port's; each backend hands a
// handle of this range here. Network waits have bounds of their own:
// kConnectMs for the connection and its negotiation, kAnswerMs for a
// server's answer to a setting or a purge.
#ifndef PELCOR_PLATFORM_NET_PORT_H
#define PELCOR_PLATFORM_NET_PORT_H

#include "platform/serial.h"

namespace pelcor::os::net {

inline constexpr std::int64_t kConnectMs = 2000, kAnswerMs = 1000;

// Whether `h` is a network port's handle (open or not).
bool IsNetHandle(HANDLE h);

// INVALID_HANDLE_VALUE with the error set when the path is malformed, the
// server cannot be reached, or it will not speak RFC 2217.
HANDLE Open(const char* path);
// TRUE when `h` is an open network port that has not gone.
BOOL Usable(HANDLE h);
BOOL GetState(HANDLE h, DCB* dcb);
BOOL SetState(HANDLE h, const DCB& dcb);
BOOL SetTimeouts(HANDLE h, const COMMTIMEOUTS& timeouts);
BOOL Purge(HANDLE h, DWORD flags);
// As WriteFile and ReadFile; a network port is never opened for overlapped
// I/O, so a call that asks for it is refused.
BOOL Write(HANDLE h, const void* data, DWORD size, DWORD* written,
           void* overlapped);
BOOL Read(HANDLE h, void* data, DWORD size, DWORD* got, void* overlapped);
BOOL ModemStatus(HANDLE h, DWORD* status);
BOOL Queues(HANDLE h, DWORD* errors, COMSTAT* stat);
BOOL Close(HANDLE h);

}  // namespace pelcor::os::net

#endif
