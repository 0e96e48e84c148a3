// `pelcor doctor` on Linux: what the checks of doctor_posix.cpp find out
// from the system: whether this user may open the port (doctor_access.cpp),
// the processes that hold a device open, from /proc (doctor_holders.cpp),
// and the tty and driver behind a device number, from sysfs
// (doctor_sysfs.cpp).
#ifndef PELCOR_TOOLS_DOCTOR_DOCTOR_LINUX_H
#define PELCOR_TOOLS_DOCTOR_DOCTOR_LINUX_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace pelcor::cli {

// Reports whether this user may read and write the device at `path`, and
// if not, what to do.
void ReportAccess(const std::string& path, const struct stat& device);

struct PortHolder {
  long pid = 0;
  std::string name;         // /proc/PID/comm
  bool holds_lock = false;  // the flock that the library takes
  bool made_it = false;     // holds the pseudo-terminal's other end too
};
struct PortHolders {
  std::vector<PortHolder> list;
  bool hidden = false;  // some processes' descriptors could not be read
};
// The processes other than this one that have the device `device` (as
// stat gives it) open, or hold a flock on its node.
PortHolders FindHolders(const struct stat& device);
// What a holder named `name` is, when it is a known kind (a serial console,
// a modem manager...), with how to keep it off the tty `tty`; else empty.
std::string WhatHolderIs(const std::string& name, const std::string& tty);
bool IsPseudoTerminal(dev_t rdev);

enum class SysfsLookup { kNone, kNotTty, kTty };
struct SysfsTty {
  std::string dir;        // where <root>/dev/char/MAJOR:MINOR leads
  std::string name;       // the tty's name, e.g. ttyUSB0
  std::string driver;     // the name of device/driver's link, or empty
  std::string uart_type;  // a UART's "type" file, where there is one
};
// The tty behind the device number `rdev` in the sysfs tree at `root`:
// kNone when <root>/dev/char/MAJOR:MINOR is not there, kNotTty when it is
// not a tty's (`tty->dir` says what it is).
SysfsLookup FindSysfsTty(const std::string& root, dev_t rdev, SysfsTty* tty);
// What a serial driver drives, e.g. "an FTDI USB serial adapter".
std::string DriverKind(const std::string& driver);
// A file's first line, without its newline; false with *error set.
bool ReadFirstLine(const std::string& path, std::string* line, int* error);

}  // namespace pelcor::cli

#endif
