// The serial services over kernel32 (local_serial.h): every call goes to
// the real function with the arguments it was given, on a handle opened
// without overlapped I/O. "COM1" to "COM4" are the system's own ports of
// those names; where a user has named a serial device server for one (the
// environment, or the registry), serial_dispatch.cpp opens that instead.
//
// Our own records come first; <windows.h> turns the shared constant names
// into macros, so after it this file names none of them.
#include "platform/local_serial.h"
#include "platform/serial.h"
// clang-format off
#include <windows.h>
// clang-format on

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

namespace {

namespace os = pelcor::os;

// The records cross into kernel32 as they are, so they must be laid out bit
// for bit as Win32 lays them out. Setting one field to all ones in both (by
// decrementing it from zero) and
// comparing the bytes checks the place and width of that field, bit-fields
// included.
template <typename Ours, typename Theirs, typename Set>
constexpr bool SameBits(Set set) {
  static_assert(sizeof(Ours) == sizeof(Theirs));
  Ours ours{};
  Theirs theirs{};
  set(ours);
  set(theirs);
  using Bytes = std::array<unsigned char, sizeof(Ours)>;
  return std::bit_cast<Bytes>(ours) == std::bit_cast<Bytes>(theirs);
}

#define PELCOR_SAME_DCB_FIELD(field)                                  \
  static_assert(SameBits<os::DCB, ::DCB>([](auto& d) { --d.field; }), \
                "DCB." #field " differs from Win32")
PELCOR_SAME_DCB_FIELD(DCBlength);
PELCOR_SAME_DCB_FIELD(BaudRate);
PELCOR_SAME_DCB_FIELD(fBinary);
PELCOR_SAME_DCB_FIELD(fParity);
PELCOR_SAME_DCB_FIELD(fOutxCtsFlow);
PELCOR_SAME_DCB_FIELD(fOutxDsrFlow);
PELCOR_SAME_DCB_FIELD(fDtrControl);
PELCOR_SAME_DCB_FIELD(fDsrSensitivity);
PELCOR_SAME_DCB_FIELD(fTXContinueOnXoff);
PELCOR_SAME_DCB_FIELD(fOutX);
PELCOR_SAME_DCB_FIELD(fInX);
PELCOR_SAME_DCB_FIELD(fErrorChar);
PELCOR_SAME_DCB_FIELD(fNull);
PELCOR_SAME_DCB_FIELD(fRtsControl);
PELCOR_SAME_DCB_FIELD(fAbortOnError);
PELCOR_SAME_DCB_FIELD(fDummy2);
PELCOR_SAME_DCB_FIELD(wReserved);
PELCOR_SAME_DCB_FIELD(XonLim);
PELCOR_SAME_DCB_FIELD(XoffLim);
PELCOR_SAME_DCB_FIELD(ByteSize);
PELCOR_SAME_DCB_FIELD(Parity);
PELCOR_SAME_DCB_FIELD(StopBits);
PELCOR_SAME_DCB_FIELD(XonChar);
PELCOR_SAME_DCB_FIELD(XoffChar);
PELCOR_SAME_DCB_FIELD(ErrorChar);
PELCOR_SAME_DCB_FIELD(EofChar);
PELCOR_SAME_DCB_FIELD(EvtChar);
PELCOR_SAME_DCB_FIELD(wReserved1);
#undef PELCOR_SAME_DCB_FIELD

#define PELCOR_SAME_TIMEOUTS_FIELD(field)                                     \
  static_assert(                                                              \
      SameBits<os::COMMTIMEOUTS, ::COMMTIMEOUTS>([](auto& t) { --t.field; }), \
      "COMMTIMEOUTS." #field " differs from Win32")
PELCOR_SAME_TIMEOUTS_FIELD(ReadIntervalTimeout);
PELCOR_SAME_TIMEOUTS_FIELD(ReadTotalTimeoutMultiplier);
PELCOR_SAME_TIMEOUTS_FIELD(ReadTotalTimeoutConstant);
PELCOR_SAME_TIMEOUTS_FIELD(WriteTotalTimeoutMultiplier);
PELCOR_SAME_TIMEOUTS_FIELD(WriteTotalTimeoutConstant);
#undef PELCOR_SAME_TIMEOUTS_FIELD

#define PELCOR_SAME_COMSTAT_FIELD(field)                                      \
  static_assert(SameBits<os::COMSTAT, ::COMSTAT>([](auto& s) { --s.field; }), \
                "COMSTAT." #field " differs from Win32")
PELCOR_SAME_COMSTAT_FIELD(fCtsHold);
PELCOR_SAME_COMSTAT_FIELD(fDsrHold);
PELCOR_SAME_COMSTAT_FIELD(fRlsdHold);
PELCOR_SAME_COMSTAT_FIELD(fXoffHold);
PELCOR_SAME_COMSTAT_FIELD(fXoffSent);
PELCOR_SAME_COMSTAT_FIELD(fEof);
PELCOR_SAME_COMSTAT_FIELD(fTxim);
PELCOR_SAME_COMSTAT_FIELD(fReserved);
PELCOR_SAME_COMSTAT_FIELD(cbInQue);
PELCOR_SAME_COMSTAT_FIELD(cbOutQue);
#undef PELCOR_SAME_COMSTAT_FIELD

static_assert(sizeof(os::DWORD) == sizeof(::DWORD));
static_assert(sizeof(os::BOOL) == sizeof(::BOOL));
static_assert(sizeof(os::HANDLE) == sizeof(::HANDLE));

::HANDLE Native(os::HANDLE h) { return reinterpret_cast<::HANDLE>(h); }

// Where a user names a server for a port, in the order asked: the
// environment, for hosts and scripts that can set it; then, for hosts that
// cannot (VBA, VB6, LabVIEW), the registry, the user's own setting before
// the machine's. A place that holds a value decides; one without a value
// (or with an empty one) passes to the next.
enum class Found { kNone, kValue, kTooLong };

Found FromEnvironment(const char* device, char* room, std::size_t size) {
  char variable[16] = "PELCOR_";
  std::strcat(variable, device);
  const ::DWORD n =
      ::GetEnvironmentVariableA(variable, room, static_cast<::DWORD>(size));
  if (n == 0) return Found::kNone;
  return n < size ? Found::kValue : Found::kTooLong;
}

// The string value named `device` under <root>\Software\Pelcor\Ports, in
// the 64-bit view of the registry, so that the 32-bit and the 64-bit
// library read the same setting.
Found FromRegistry(::HKEY root, const char* device, char* room,
                   std::size_t size) {
  ::HKEY key = nullptr;
  if (::RegOpenKeyExA(root, "Software\\Pelcor\\Ports", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                      &key) != ERROR_SUCCESS) {
    return Found::kNone;
  }
  ::DWORD bytes = static_cast<::DWORD>(size);
  const ::LSTATUS status = ::RegGetValueA(key, nullptr, device, RRF_RT_REG_SZ,
                                          nullptr, room, &bytes);
  ::RegCloseKey(key);
  if (status == ERROR_MORE_DATA) return Found::kTooLong;
  // The size counts the terminating zero: 1 is an empty string.
  if (status != ERROR_SUCCESS || bytes <= 1) return Found::kNone;
  return Found::kValue;
}

bool IsComDevice(const char* device) {
  return device != nullptr && std::strncmp(device, "COM", 3) == 0 &&
         device[3] >= '1' && device[3] <= '4' && device[4] == '\0';
}

}  // namespace

namespace pelcor::os {

constinit const DWORD kInvalidHandleError = ERROR_INVALID_HANDLE;

DWORD GetLastError() { return ::GetLastError(); }

void Sleep(DWORD ms) { ::Sleep(ms); }

// The performance counter runs at a fixed rate from boot; split the
// conversion so that the product cannot overflow after a long uptime.
std::int64_t MonotonicNanos() {
  ::LARGE_INTEGER count, rate;
  ::QueryPerformanceCounter(&count);
  ::QueryPerformanceFrequency(&rate);
  const std::int64_t whole = count.QuadPart / rate.QuadPart;
  const std::int64_t part = count.QuadPart % rate.QuadPart;
  return whole * 1'000'000'000 + part * 1'000'000'000 / rate.QuadPart;
}

namespace local {

const char* ConfiguredPath(const char* device, char* room, std::size_t size) {
  if (!IsComDevice(device) || size == 0) return nullptr;
  Found found = FromEnvironment(device, room, size);
  if (found == Found::kNone) {
    found = FromRegistry(HKEY_CURRENT_USER, device, room, size);
  }
  if (found == Found::kNone) {
    found = FromRegistry(HKEY_LOCAL_MACHINE, device, room, size);
  }
  return found == Found::kValue ? room : nullptr;
}

HANDLE CreateFileA(const char* name, DWORD access, DWORD share_mode,
                   void* security, DWORD disposition, DWORD flags,
                   HANDLE template_file) {
  return reinterpret_cast<HANDLE>(::CreateFileA(
      name, access, share_mode, static_cast<::SECURITY_ATTRIBUTES*>(security),
      disposition, flags, Native(template_file)));
}

BOOL GetCommState(HANDLE h, DCB* dcb) {
  return ::GetCommState(Native(h), reinterpret_cast<::DCB*>(dcb));
}

BOOL SetCommState(HANDLE h, DCB* dcb) {
  return ::SetCommState(Native(h), reinterpret_cast<::DCB*>(dcb));
}

BOOL SetCommMask(HANDLE h, DWORD mask) {
  return ::SetCommMask(Native(h), mask);
}

BOOL SetupComm(HANDLE h, DWORD in_queue, DWORD out_queue) {
  return ::SetupComm(Native(h), in_queue, out_queue);
}

BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) {
  return ::SetCommTimeouts(Native(h),
                           reinterpret_cast<::COMMTIMEOUTS*>(timeouts));
}

BOOL PurgeComm(HANDLE h, DWORD flags) { return ::PurgeComm(Native(h), flags); }

// The counts go through a ::DWORD of kernel32's own type (unsigned long),
// then back into the caller's 32-bit variable.
BOOL WriteFile(HANDLE h, const void* data, DWORD size, DWORD* written,
               void* overlapped) {
  ::DWORD count = 0;
  const BOOL ok = ::WriteFile(Native(h), data, size, written ? &count : nullptr,
                              static_cast<::OVERLAPPED*>(overlapped));
  if (written) *written = count;
  return ok;
}

BOOL ReadFile(HANDLE h, void* data, DWORD size, DWORD* read, void* overlapped) {
  ::DWORD count = 0;
  const BOOL ok = ::ReadFile(Native(h), data, size, read ? &count : nullptr,
                             static_cast<::OVERLAPPED*>(overlapped));
  if (read) *read = count;
  return ok;
}

BOOL GetCommModemStatus(HANDLE h, DWORD* status) {
  ::DWORD word = 0;
  const BOOL ok = ::GetCommModemStatus(Native(h), &word);
  if (ok) *status = word;
  return ok;
}

BOOL CloseHandle(HANDLE h) { return ::CloseHandle(Native(h)); }

// The error word goes through a ::DWORD of kernel32's own type, as the
// counts do; the status record is ours, laid out as kernel32's.
BOOL ClearCommError(HANDLE h, DWORD* errors, COMSTAT* stat) {
  ::DWORD word = 0;
  const BOOL ok = ::ClearCommError(Native(h), errors ? &word : nullptr,
                                   reinterpret_cast<::COMSTAT*>(stat));
  if (ok && errors) *errors = word;
  return ok;
}

}  // namespace local

}  // namespace pelcor::os
