// The Win32 vocabulary that the library speaks to its platform in: the
// serial records (DCB, COMMTIMEOUTS, COMSTAT) and the constants it uses,
// declared here with the Win32 layout and values, so that no layer of the
// library needs a platform header. The Win32 backend includes this before
// <windows.h> and checks that the layouts agree. Plain data, at the bottom:
// the module's state holds these records, and the platform seam
// (platform/serial.h) passes them.
#ifndef PELCOR_BASE_WIN32_RECORDS_H
#define PELCOR_BASE_WIN32_RECORDS_H

#include <cstdint>

namespace pelcor::os {

using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using BOOL = std::int32_t;
// An integer wide enough for a Win32 handle or a POSIX descriptor, so that
// the port table is plain data with constant initialisation.
using HANDLE = std::intptr_t;

// A Win32 DCB, field for field.
struct DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD fBinary : 1;
  DWORD fParity : 1;
  DWORD fOutxCtsFlow : 1;
  DWORD fOutxDsrFlow : 1;
  DWORD fDtrControl : 2;
  DWORD fDsrSensitivity : 1;
  DWORD fTXContinueOnXoff : 1;
  DWORD fOutX : 1;
  DWORD fInX : 1;
  DWORD fErrorChar : 1;
  DWORD fNull : 1;
  DWORD fRtsControl : 2;
  DWORD fAbortOnError : 1;
  DWORD fDummy2 : 17;
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};

struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};

// A Win32 COMSTAT: why transmission waits, then the bytes in each queue.
struct COMSTAT {
  DWORD fCtsHold : 1;
  DWORD fDsrHold : 1;
  DWORD fRlsdHold : 1;
  DWORD fXoffHold : 1;
  DWORD fXoffSent : 1;
  DWORD fEof : 1;
  DWORD fTxim : 1;
  DWORD fReserved : 25;
  DWORD cbInQue;   // received, not yet read
  DWORD cbOutQue;  // written, not yet sent
};

inline constexpr HANDLE INVALID_HANDLE_VALUE = -1;

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD OPEN_EXISTING = 3;

inline constexpr BYTE NOPARITY = 0;
inline constexpr BYTE ONESTOPBIT = 0;
inline constexpr DWORD DTR_CONTROL_DISABLE = 0;
inline constexpr DWORD RTS_CONTROL_DISABLE = 0;

inline constexpr DWORD EV_TXEMPTY = 0x0004;
inline constexpr DWORD EV_CTS = 0x0008;
inline constexpr DWORD EV_BREAK = 0x0040;

inline constexpr DWORD PURGE_RXCLEAR = 0x0008;
inline constexpr DWORD MS_CTS_ON = 0x0010;
inline constexpr DWORD MAXDWORD = 0xFFFFFFFFu;

}  // namespace pelcor::os

#endif
