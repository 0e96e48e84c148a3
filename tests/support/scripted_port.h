// A scripted serial port for tests: it stands in for the operating system's
// serial services, records every call with its arguments, fails any call on
// cue, and answers each call from its lines (virtual_line.h), the far ends
// whose bytes arrive at chosen times on a virtual clock. Reads and writes
// advance the clock by the same rules that end them on a real port, so a
// test can say "this read waited exactly 12 ms" without sleeping; Sleep
// advances it by the time asked. With a timer tick, those waits end on the
// tick as Windows ends them.
#ifndef PELCOR_TESTS_SCRIPTED_PORT_H
#define PELCOR_TESTS_SCRIPTED_PORT_H

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/read_timing.h"
#include "platform/serial.h"
#include "virtual_line.h"

namespace pelcor::test {

inline constexpr std::int64_t kMs = os::kNanosPerMilli;

enum class Call {
  kCreateFileA,
  kGetCommState,
  kSetCommState,
  kSetCommMask,
  kSetupComm,
  kSetCommTimeouts,
  kPurgeComm,
  kWriteFile,
  kReadFile,
  kGetCommModemStatus,
  kGetLastError,
  kCloseHandle,
  kClearCommError,
  kSleep,
};
const char* CallName(Call c);
// So that test failures show calls by name.
inline void PrintTo(Call c, std::ostream* os) { *os << CallName(c); }

// One call as the library made it. Only the fields that the call has are set.
struct CallRecord {
  Call call{};
  os::HANDLE handle = 0;
  std::string name;  // CreateFileA: the device name
  DWORD access = 0, share = 0, disposition = 0, flags = 0;
  bool security_null = true, template_null = true, overlapped_null = true;
  os::DCB dcb{};   // SetCommState: the record passed
  DWORD mask = 0;  // SetCommMask
  DWORD in_queue = 0, out_queue = 0;
  os::COMMTIMEOUTS timeouts{};      // SetCommTimeouts
  DWORD purge_flags = 0;            // PurgeComm
  DWORD asked = 0;                  // ReadFile, WriteFile: bytes asked to move
  std::vector<std::uint8_t> bytes;  // WriteFile: sent; ReadFile: delivered
  std::int64_t start_ns = 0, end_ns = 0;
  os::COMSTAT stat{};  // ClearCommError: what it reported
  DWORD millis = 0;    // Sleep
  bool ok = true;      // what the call reported
  DWORD result = 0;    // GetLastError: the code it gave

  std::int64_t Waited() const { return end_ns - start_ns; }
};

class ScriptedPort {
 public:
  // The new port stands in for the operating system until it is destroyed.
  // COM1 to COM4 are present; each starts at the virtual time 0.
  ScriptedPort();
  ~ScriptedPort();
  ScriptedPort(const ScriptedPort&) = delete;
  ScriptedPort& operator=(const ScriptedPort&) = delete;

  static ScriptedPort& Current();

  Line& line(const std::string& name) { return lines_[name]; }

  // The next call of that kind, after `skip` that succeed, fails with
  // `error`. Several such cues queue up in order.
  void FailNext(Call call, DWORD error, int skip = 0);
  // Every call of that kind fails with `error` until Heal().
  void FailAlways(Call call, DWORD error);
  void Heal(Call call);

  std::int64_t Now() const { return now_; }
  // The system timer's tick (0, the default: none). With one, a wait that a
  // timer ends ends on the first multiple of the tick at or after its
  // deadline, as Windows ends serial timeouts and Sleep on its clock tick:
  // a read or blocking write that times out (bytes that come before that
  // tick still count), and Sleep. A read that gets all its bytes, and a
  // write whose bytes have all gone, end when they do. (Windows may also
  // end a wait up to a tick before its deadline; no wait ends early here.)
  void SetTimerTick(std::int64_t tick_ns) { tick_ns_ = tick_ns; }
  // Moves the clock on; queued bytes whose time has come leave the line.
  void Advance(std::int64_t ns);

  const std::vector<CallRecord>& calls() const { return calls_; }
  std::vector<CallRecord> CallsOf(Call call) const;
  std::vector<Call> CallKinds() const;
  void ClearCalls() { calls_.clear(); }

  // The handle that CreateFileA gave for `name` and has not been closed.
  std::optional<os::HANDLE> OpenHandle(const std::string& name) const;

  // The operating-system calls, as the backend functions forward them.
  os::HANDLE CreateFileA(const char* name, DWORD access, DWORD share,
                         void* security, DWORD disposition, DWORD flags,
                         os::HANDLE template_file);
  os::BOOL GetCommState(os::HANDLE h, os::DCB* dcb);
  os::BOOL SetCommState(os::HANDLE h, os::DCB* dcb);
  os::BOOL SetCommMask(os::HANDLE h, DWORD mask);
  os::BOOL SetupComm(os::HANDLE h, DWORD in_queue, DWORD out_queue);
  os::BOOL SetCommTimeouts(os::HANDLE h, os::COMMTIMEOUTS* t);
  os::BOOL PurgeComm(os::HANDLE h, DWORD flags);
  os::BOOL WriteFile(os::HANDLE h, const void* data, DWORD size, DWORD* written,
                     void* overlapped);
  os::BOOL ReadFile(os::HANDLE h, void* data, DWORD size, DWORD* read,
                    void* overlapped);
  os::BOOL GetCommModemStatus(os::HANDLE h, DWORD* status);
  DWORD GetLastError();
  os::BOOL CloseHandle(os::HANDLE h);
  os::BOOL ClearCommError(os::HANDLE h, DWORD* errors, os::COMSTAT* stat);
  void Sleep(DWORD ms);

 private:
  // Every line's queued bytes whose time has come leave, in order.
  void Settle();
  // When a timer due at `due_ns` fires: on the next tick, if there is one.
  std::int64_t Fires(std::int64_t due_ns) const;
  CallRecord& Begin(Call call, os::HANDLE h);
  // Whether the call in `rec` fails; if so, sets the last error.
  bool Failing(CallRecord& rec);
  Line* LineOf(CallRecord& rec);

  std::map<std::string, Line> lines_;
  std::map<os::HANDLE, std::string> open_;
  os::HANDLE next_handle_ = 0x100;
  std::map<Call, std::deque<std::optional<DWORD>>> fail_next_;
  std::map<Call, DWORD> fail_always_;
  std::vector<CallRecord> calls_;
  DWORD last_error_ = 0;
  std::int64_t now_ = 0;
  std::int64_t tick_ns_ = 0;
};

}  // namespace pelcor::test

#endif
