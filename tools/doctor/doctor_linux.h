// `pelcor doctor` on Linux: what the checks of doctor_posix.cpp find out
// from the system: whether this user may open the port (doctor_access.cpp)
// and the tty and driver behind a device number, from sysfs
// (doctor_sysfs.cpp). The processes that hold a device open are found as
// the command finds them (tools/ports/linux_holders.h).
#ifndef PELCOR_TOOLS_DOCTOR_DOCTOR_LINUX_H
#define PELCOR_TOOLS_DOCTOR_DOCTOR_LINUX_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace pelcor::cli {

// Reports whether this user may read and write the device at `path`, and
// if not, what to do.
void ReportAccess(const std::string& path, const struct stat& device);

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
