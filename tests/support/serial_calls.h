// What the suites of the serial services share, whatever the port: the
// settings and timeouts the library gives a port, and every call that takes
// a port's handle, with arguments that would succeed on an open port (for
// tables of refused calls).
#ifndef PELCOR_TESTS_SERIAL_CALLS_H
#define PELCOR_TESTS_SERIAL_CALLS_H

#include <functional>

#include "line_oracle.h"
#include "platform/serial.h"

namespace pelcor::test {

using namespace pelcor::os;

// The link timeouts: 10 ms interval and constants, 2 ms a byte.
inline constexpr COMMTIMEOUTS kLinkTimeouts = {
    oracle::kLinkTimeoutMs, oracle::kTimeoutMsPerByte, oracle::kLinkTimeoutMs,
    oracle::kTimeoutMsPerByte, oracle::kLinkTimeoutMs};

// What the library sets: 9600 8N1, DTR and RTS off, no flow control.
inline DCB LibraryDcb() {
  DCB d{};
  d.BaudRate = 9600;
  d.ByteSize = 8;
  return d;
}

// Every call that takes a handle, with arguments that would succeed on an
// open port.
struct HandleCall {
  const char* name;
  std::function<BOOL(HANDLE)> call;
};

inline const HandleCall kHandleCalls[] = {
    {"GetCommState",
     [](HANDLE h) {
       DCB d{};
       return GetCommState(h, &d);
     }},
    {"SetCommState",
     [](HANDLE h) {
       DCB d = LibraryDcb();
       return SetCommState(h, &d);
     }},
    {"SetCommMask", [](HANDLE h) { return SetCommMask(h, EV_CTS); }},
    {"SetupComm", [](HANDLE h) { return SetupComm(h, 100, 100); }},
    {"SetCommTimeouts",
     [](HANDLE h) {
       COMMTIMEOUTS t = kLinkTimeouts;
       return SetCommTimeouts(h, &t);
     }},
    {"PurgeComm", [](HANDLE h) { return PurgeComm(h, PURGE_RXCLEAR); }},
    {"WriteFile",
     [](HANDLE h) {
       DWORD n = 0;
       return WriteFile(h, "A", 1, &n, nullptr);
     }},
    {"ReadFile",
     [](HANDLE h) {
       char c;
       DWORD n = 0;
       return ReadFile(h, &c, 1, &n, nullptr);
     }},
    {"GetCommModemStatus",
     [](HANDLE h) {
       DWORD s = 0;
       return GetCommModemStatus(h, &s);
     }},
    {"ClearCommError",
     [](HANDLE h) {
       DWORD errors = 0;
       COMSTAT stat{};
       return ClearCommError(h, &errors, &stat);
     }},
};

}  // namespace pelcor::test

#endif
