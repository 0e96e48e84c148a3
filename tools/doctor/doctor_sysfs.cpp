// `pelcor doctor` on Linux: the tty and driver behind a device number, read
// from a sysfs tree (doctor_linux.h). In sysfs, dev/char/MAJOR:MINOR links
// to the device's folder, which for a tty is .../tty/NAME; NAME/device
// links to the hardware behind it, and that one's driver link names the
// driver (above the serial-base bus's port and controller, where there are
// those).
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/doctor/doctor_linux.h"

namespace pelcor::cli {

namespace {

std::string LastPart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Parent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The name that a symbolic link leads to, its last part; empty if none.
std::string LinkName(const std::string& link) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  return LastPart(std::string(target, static_cast<std::size_t>(n)));
}

}  // namespace

bool ReadFirstLine(const std::string& path, std::string* line, int* error) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    *error = errno;
    return false;
  }
  char buf[256] = {};
  const bool read = std::fgets(buf, sizeof buf, f) != nullptr;
  *error = read ? 0 : (std::ferror(f) ? errno : 0);
  std::fclose(f);
  if (!read && *error != 0) return false;
  *line = buf;
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) {
    line->pop_back();
  }
  return true;
}

SysfsLookup FindSysfsTty(const std::string& root, dev_t rdev, SysfsTty* tty) {
  const std::string entry = root + "/dev/char/" + std::to_string(major(rdev)) +
                            ":" + std::to_string(minor(rdev));
  char resolved[PATH_MAX];
  if (::realpath(entry.c_str(), resolved) == nullptr) return SysfsLookup::kNone;
  tty->dir = resolved;
  if (LastPart(Parent(tty->dir)) != "tty") return SysfsLookup::kNotTty;
  tty->name = LastPart(tty->dir);
  char device[PATH_MAX];
  if (::realpath((tty->dir + "/device").c_str(), device) != nullptr) {
    // Since Linux 6.5 a UART's tty hangs below a port and a controller of
    // the serial-base bus; the driver is the one above them.
    std::string at = device;
    for (int up = 0; up < 2 && LinkName(at + "/subsystem") == "serial-base";
         ++up) {
      at = Parent(at);
    }
    tty->driver = LinkName(at + "/driver");
  }
  int error = 0;
  if (!ReadFirstLine(tty->dir + "/type", &tty->uart_type, &error)) {
    tty->uart_type.clear();
  }
  return SysfsLookup::kTty;
}

std::string DriverKind(const std::string& driver) {
  struct Known {
    const char* driver;
    const char* kind;
  };
  static constexpr Known kKnown[] = {
      {"ftdi_sio", "an FTDI USB serial adapter"},
      {"cp210x", "a Silicon Labs CP210x USB serial adapter"},
      {"ch341", "a WCH CH340/CH341 USB serial adapter"},
      {"ch341-uart", "a WCH CH340/CH341 USB serial adapter"},
      {"pl2303", "a Prolific PL2303 USB serial adapter"},
      {"cdc_acm", "a USB device of the modem class (CDC ACM)"},
      {"serial8250", "a built-in UART"},
      {"serial", "a built-in UART"},
      {"dw-apb-uart", "a built-in UART"},
      {"of_serial", "a built-in UART"},
      {"pl011", "a built-in UART"},
      {"uart-pl011", "a built-in UART"},
  };
  for (const Known& k : kKnown) {
    if (driver == k.driver) return k.kind;
  }
  if (driver.rfind("8250", 0) == 0) return "a built-in UART";
  return "a serial driver";
}

}  // namespace pelcor::cli
