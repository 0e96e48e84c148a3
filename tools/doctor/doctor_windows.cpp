// `pelcor doctor` on Windows: the checks of COMn, one line each: whether
// Windows knows the port, whether it opens (access denied: another program
// holds it), and for an FTDI adapter its latency timer, from the registry
// where the adapter's driver keeps it. Then the system's clock tick, on which
// Windows ends a timeout that runs out, and what it makes of a polling loop.
#include <windows.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/line_facts.h"
#include "tools/base/console.h"
#include "tools/doctor/doctor_checks.h"
#include "tools/ports/port_hints.h"

namespace pelcor::cli {

namespace {

// The library's wait for a one-byte reply.
constexpr DWORD kReplyWindowMs = PELCOR_ONE_BYTE_REPLY_MS;
// What the FTDI driver uses when the registry gives no LatencyTimer.
constexpr DWORD kFtdiDefaultMs = 16;

// Windows counts its clock tick in 100 ns units.
constexpr double kTickUnitsPerMs = 10000;
// A call in a polling loop at the speed a port opens at: the drain's quiet
// line (as long as a one-byte reply window), a timeout that runs out, then
// bytes that end their wait as they arrive (ReadPosition: the command and
// four reply bytes; Ping: command and reply).
constexpr int kLoopSpeed = PELCOR_OPENING_SPEED;
constexpr int kBitsPerByte = PELCOR_BITS_PER_BYTE;
constexpr double kDrainMs = PELCOR_ONE_BYTE_REPLY_MS;
constexpr double kByteMs = kBitsPerByte * 1000.0 / kLoopSpeed;
constexpr int kReadPositionBytes = 5;
constexpr int kPingBytes = 2;

const char kSerialComm[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
const char kFtdiBus[] = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";

bool SameName(const std::string& a, const std::string& b) {
  return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(), -1,
                        b.c_str(), -1) == CSTR_EQUAL;
}

// A registry key, closed when it goes.
class Key {
 public:
  Key(HKEY parent, const std::string& path) {
    if (RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ, &key_) !=
        ERROR_SUCCESS) {
      key_ = nullptr;
    }
  }
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  bool Open() const { return key_ != nullptr; }
  HKEY Handle() const { return key_; }

  std::vector<std::string> Subkeys() const {
    std::vector<std::string> names;
    char name[256];
    for (DWORD i = 0;; ++i) {
      DWORD size = sizeof name;
      if (RegEnumKeyExA(key_, i, name, &size, nullptr, nullptr, nullptr,
                        nullptr) != ERROR_SUCCESS) {
        break;
      }
      names.emplace_back(name, size);
    }
    return names;
  }

  bool Text(const char* value, std::string* text) const {
    char data[256] = {};
    DWORD type = 0, size = sizeof data - 1;
    if (RegQueryValueExA(key_, value, nullptr, &type,
                         reinterpret_cast<BYTE*>(data),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
      return false;
    }
    *text = data;
    return true;
  }

  bool Number(const char* value, DWORD* number) const {
    DWORD type = 0, size = sizeof *number;
    return RegQueryValueExA(key_, value, nullptr, &type,
                            reinterpret_cast<BYTE*>(number),
                            &size) == ERROR_SUCCESS &&
           type == REG_DWORD;
  }

 private:
  HKEY key_ = nullptr;
};

// The serial ports that Windows lists, as (device, port name) pairs.
std::vector<std::pair<std::string, std::string>> ListedPorts() {
  std::vector<std::pair<std::string, std::string>> ports;
  const Key key(HKEY_LOCAL_MACHINE, kSerialComm);
  if (!key.Open()) return ports;
  for (DWORD i = 0;; ++i) {
    char name[256], data[256] = {};
    DWORD name_size = sizeof name, type = 0, data_size = sizeof data - 1;
    if (RegEnumValueA(key.Handle(), i, name, &name_size, nullptr, &type,
                      reinterpret_cast<BYTE*>(data),
                      &data_size) != ERROR_SUCCESS) {
      break;
    }
    if (type == REG_SZ) ports.emplace_back(name, data);
  }
  return ports;
}

// The tick in force, in 100 ns units (0: not known), a finer one that a
// program asked for with timeBeginPeriod included.
ULONG TickFromNtdll() {
  using Query = LONG(WINAPI*)(PULONG, PULONG, PULONG);
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr) return 0;
  const auto query = reinterpret_cast<Query>(reinterpret_cast<void (*)()>(
      GetProcAddress(ntdll, "NtQueryTimerResolution")));
  ULONG coarsest = 0, finest = 0, current = 0;
  if (query == nullptr || query(&coarsest, &finest, &current) < 0) return 0;
  return current;
}

// The clock's time increment: Windows' usual tick (0: not known).
ULONG TickFromTimeAdjustment() {
  DWORD adjustment = 0, increment = 0;
  BOOL disabled = FALSE;
  if (!GetSystemTimeAdjustment(&adjustment, &increment, &disabled)) return 0;
  return increment;
}

// 100 ns units as milliseconds, every digit and no trailing zeros.
std::string MsText(double units) {
  std::string text = Fmt("%.4f", units / kTickUnitsPerMs);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

// Ticks a call of the polling loop takes: it starts a few byte times past
// the tick that ended the last one's drain, so its own drain ends on the
// tick that follows its quiet milliseconds, and the call ends its bytes
// later.
int LoopTicks(int bytes, double tick_ms) {
  return static_cast<int>(std::ceil((kDrainMs + bytes * kByteMs) / tick_ms));
}

void CheckClockTick() {
  const char* source = "NtQueryTimerResolution";
  ULONG units = TickFromNtdll();
  if (units == 0) {
    source =
        "GetSystemTimeAdjustment, which may not show a finer tick that a "
        "program asked for";
    units = TickFromTimeAdjustment();
  }
  if (units == 0) {
    Report(Mark::kNotApplicable,
           "clock tick unknown: neither NtQueryTimerResolution nor "
           "GetSystemTimeAdjustment gives it (Windows' usual tick is 15.625 "
           "ms; a timeout that runs out ends on a tick)");
    return;
  }
  const double tick_ms = units / kTickUnitsPerMs;
  const int read = LoopTicks(kReadPositionBytes, tick_ms);
  const int ping = LoopTicks(kPingBytes, tick_ms);
  std::string line = Fmt(
      "clock tick %s ms (%s): a timeout that runs out ends on a tick, so at "
      "%d bit/s ReadPosition in a loop takes %d tick%s (%s ms) and Ping "
      "%d tick%s (%s ms) where the line alone takes %.1f and %.1f ms",
      MsText(units).c_str(), source, kLoopSpeed, read, read == 1 ? "" : "s",
      MsText(1.0 * read * units).c_str(), ping, ping == 1 ? "" : "s",
      MsText(1.0 * ping * units).c_str(),
      kDrainMs + kReadPositionBytes * kByteMs, kDrainMs + kPingBytes * kByteMs);
  if (tick_ms > 1) {
    line +=
        Fmt("; a program that asks Windows for a 1 ms tick (timeBeginPeriod) "
            "makes them %d and %d ms",
            LoopTicks(kReadPositionBytes, 1), LoopTicks(kPingBytes, 1));
  }
  Report(Mark::kOk, line);
}

class WindowsChecks : public PortChecks {
 public:
  explicit WindowsChecks(const DoctorOptions& o)
      : port_(o.port.port), com_(ComName(port_)) {}

  void BeforeOpening() override {
    Report(Mark::kOk, com_ +
                          ": the library opens the port that Windows "
                          "names " +
                          com_);
    const DWORD open_error = TryOpening();
    CheckExists(open_error);
    CheckOpens(open_error);
    CheckLatency();
    CheckClockTick();
  }

  // The library changes nothing of the port's driver that shows here.
  void WhileOpen() override {}

 private:
  // Opens the port as the library does and closes it again: 0, or why not.
  DWORD TryOpening() const {
    const std::string name = "\\\\.\\" + com_;
    const HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return 0;
  }

  void CheckExists(DWORD open_error) {
    std::string device;
    char target[1024] = {};
    if (QueryDosDeviceA(com_.c_str(), target, sizeof target) != 0) {
      device = target;
    }
    std::string others;
    for (const auto& [listed_device, name] : ListedPorts()) {
      if (SameName(name, com_)) {
        if (device.empty()) device = listed_device;
      } else {
        others += (others.empty() ? "" : ", ") + name;
      }
    }
    if (!device.empty()) {
      Report(Mark::kOk, com_ + " exists (" + device + ")");
    } else if (open_error != ERROR_FILE_NOT_FOUND &&
               open_error != ERROR_PATH_NOT_FOUND) {
      // Wine's ports made by a link in the prefix, for one.
      Report(Mark::kOk, com_ + " exists: no device is listed for it in " +
                            kSerialComm + ", but Windows finds the name");
    } else {
      Report(Mark::kProblem,
             "Windows knows no " + com_ + " (" +
                 (others.empty() ? std::string("it lists no serial port at all")
                                 : "the ports it lists: " + others) +
                 "): plug the adapter in, and see its port's name in Device "
                 "Manager under Ports (COM & LPT); then give --port N");
    }
  }

  void CheckOpens(DWORD e) {
    if (e == 0) {
      Report(Mark::kOk, com_ +
                            " opens for reading and writing: no other "
                            "program holds it");
      return;
    }
    const std::string head =
        com_ + " would not open: " + OsErrorText(static_cast<std::int32_t>(e));
    if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) {
      Report(Mark::kProblem, head +
                                 ": another program holds it (a terminal "
                                 "program, another pelcor, the device "
                                 "maker's software); close that program "
                                 "first");
    } else if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
      Report(Mark::kProblem, head + ": there is no such port");
    } else {
      Report(Mark::kProblem, head);
    }
  }

  void CheckLatency() {
    const Key bus(HKEY_LOCAL_MACHINE, kFtdiBus);
    for (const std::string& id :
         bus.Open() ? bus.Subkeys() : std::vector<std::string>{}) {
      const Key adapter(bus.Handle(), id);
      for (const std::string& instance : adapter.Subkeys()) {
        const Key parameters(adapter.Handle(),
                             instance + "\\Device Parameters");
        std::string port_name;
        if (!parameters.Open() || !parameters.Text("PortName", &port_name) ||
            !SameName(port_name, com_)) {
          continue;
        }
        DWORD ms = kFtdiDefaultMs;
        const bool set = parameters.Number("LatencyTimer", &ms);
        ReportLatency("FTDIBUS\\" + id, ms, set);
        return;
      }
    }
    Report(
        Mark::kNotApplicable,
        "no latency timer to check: no FTDI adapter (FTDIBUS) names " + com_);
  }

  void ReportLatency(const std::string& adapter, DWORD ms, bool set) {
    const std::string head =
        Fmt("latency timer of %s (FTDI adapter %s): %lu ms%s", com_.c_str(),
            adapter.c_str(), static_cast<unsigned long>(ms),
            set ? "" : " (not set: the driver's default)");
    if (ms < kReplyWindowMs) {
      Report(Mark::kOk, head + Fmt(", within the library's %lu ms reply window",
                                   static_cast<unsigned long>(kReplyWindowMs)));
      return;
    }
    Report(
        Mark::kProblem,
        head + Fmt(", %s the library's %lu ms reply window: the adapter "
                   "holds short replies back that long. Set it to 1 in "
                   "Device Manager: Ports (COM & LPT) > %s > Properties > "
                   "Port Settings > Advanced > Latency Timer (msec)",
                   ms == kReplyWindowMs ? "as long as" : "longer than",
                   static_cast<unsigned long>(kReplyWindowMs), com_.c_str()));
  }

  const int port_;
  const std::string com_;
};

}  // namespace

// Windows has no options of its own here.
void AddPlatformDoctorOptions(CLI::App*, DoctorOptions&) {}

std::unique_ptr<PortChecks> PortChecksFor(const DoctorOptions& o) {
  return std::make_unique<WindowsChecks>(o);
}

}  // namespace pelcor::cli
