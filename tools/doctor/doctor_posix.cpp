// `pelcor doctor` on Linux: the checks of the path that stands for COMn, one
// line each: where the path came from, whether it is a terminal, whether
// this user may open it (doctor_access.cpp), which other processes hold it
// (tools/ports/linux_holders.cpp), its driver from sysfs (doctor_sysfs.cpp)
// and, for an FTDI adapter, its latency timer, read again while the library
// holds the port. A path that names a serial device server has checks of its
// own (doctor_network.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/line_facts.h"
#include "tools/base/console.h"
#include "tools/doctor/doctor_checks.h"
#include "tools/doctor/doctor_linux.h"
#include "tools/doctor/doctor_network.h"
#include "tools/doctor/doctor_sim_line.h"
#include "tools/ports/linux_holders.h"
#include "tools/ports/port_hints.h"
#include "tools/ports/posix_ports.h"
#include "tools/ports/server_probe.h"

namespace pelcor::cli {

namespace {

// The library's wait for a one-byte reply.
constexpr int kReplyWindowMs = PELCOR_ONE_BYTE_REPLY_MS;

// Formats "MAJOR:MINOR", e.g. "188:0", which is the form sysfs uses for its /dev/char entries and
// which CheckDriver joins onto that directory.
std::string Numbers(const struct stat& st) {
  return std::to_string(major(st.st_rdev)) + ":" +
         std::to_string(minor(st.st_rdev));
}

// Called only after S_ISCHR failed. stat follows symbolic links, so a link never shows up here as
// a link, only as what it points to.
const char* KindOf(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  return "not a device";
}

// The checks share state across calls. CheckDevice fills st_, FindSysfsTty fills lookup_ and tty_,
// and CheckHolders, CheckDriver, CheckLatency and TtyName read those. CheckLatency sets
// latency_before_ for WhileOpen, and CheckHolders sets held_ for HeldElsewhere. BeforeOpening must
// therefore run before WhileOpen and HeldElsewhere.
class LinuxChecks : public PortChecks {
 public:
  // path_ is built from port_, which works because members are initialized in declaration order
  // and port_ is declared first.
  explicit LinuxChecks(const DoctorOptions& o)
      : port_(o.port.port), sysfs_(o.sysfs), path_(PortPath(port_)) {}

  void BeforeOpening() override {
    CheckPath();
    // When CheckDevice fails, st_ may hold nothing valid, so every check that depends on it is
    // skipped.
    if (!CheckDevice()) {
      Report(Mark::kNotApplicable,
             "no serial port at " + path_ +
                 ", so no checks of access, other programs or driver");
      return;
    }
    // The sysfs lookup comes first because CheckHolders (through TtyName), CheckDriver and
    // CheckLatency all read tty_.
    lookup_ = FindSysfsTty(sysfs_, st_.st_rdev, &tty_);
    ReportAccess(path_, st_);
    CheckHolders();
    CheckDriver();
    ReportSimulatedLine(path_);
    CheckLatency();
  }

  void WhileOpen() override {
    // latency_before_ stays -1 unless CheckLatency read a value, so a second reading is taken only
    // for an FTDI timer that was at or above the window. Non-FTDI ports and timers that were
    // already low skip it.
    if (latency_before_ < kReplyWindowMs) return;  // nothing asked of it
    const int now = ReadLatency();
    // ReadLatency has already reported why the timer could not be read.
    if (now < 0) return;
    if (now < kReplyWindowMs) {
      Report(Mark::kOk,
             Fmt("latency timer of %s: %d ms while the library holds the "
                 "port: its request for low latency took. It may not last "
                 "past the adapter's next plug-in; to set it for good: ",
                 tty_.name.c_str(), now) +
                 ForGood());
    } else {
      Report(Mark::kProblem,
             Fmt("latency timer of %s: still %d ms while the library holds "
                 "the port: its request for low latency did not take, so "
                 "replies may miss the %d ms window. Set it for good: ",
                 tty_.name.c_str(), now, kReplyWindowMs) +
                 ForGood() + "; and for now: echo 1 | sudo tee " +
                 LatencyAdvicePath());
    }
  }

  bool HeldElsewhere() const override { return held_; }

 private:
  // The advice depends on whether the path came from the environment variable or is the built-in
  // default.
  std::string HowToPoint() const {
    return PortPathFromVariable(port_)
               ? "check the path in " + PortVariable(port_) +
                     " (`pelcor sim` prints the one of its device)"
               : "set " + PortVariable(port_) +
                     " to the device's path (`ls /dev/serial/by-id` lists "
                     "the USB adapters plugged in), or to the one that "
                     "`pelcor sim` prints";
  }

  void CheckPath() {
    std::string where = PortPathFromVariable(port_)
                            ? "from " + PortVariable(port_)
                            : "the default for " + ComName(port_) + " while " +
                                  PortVariable(port_) + " is not set";
    char resolved[PATH_MAX];
    // realpath resolves symbolic links, such as those under /dev/serial/by-id. The target is added
    // only when it differs from the given path.
    if (::realpath(path_.c_str(), resolved) != nullptr && path_ != resolved) {
      where += "; it leads to " + std::string(resolved);
    }
    Report(Mark::kOk, ComName(port_) + " is " + path_ + " (" + where + ")");
  }

  // False when there is no serial port at the path: nothing, or no
  // character device, or one that opens and is no terminal.
  bool CheckDevice() {
    // stat follows links, so a dangling link also reaches ENOENT and reads as "does not exist".
    if (::stat(path_.c_str(), &st_) != 0) {
      const int e = errno;
      Report(Mark::kProblem,
             path_ +
                 (e == ENOENT ? " does not exist"
                              : ": " + std::string(std::strerror(e))) +
                 ": " + HowToPoint());
      return false;
    }
    if (!S_ISCHR(st_.st_mode)) {
      Report(Mark::kProblem, path_ + " is " + KindOf(st_.st_mode) +
                                 ", not a serial port: " + HowToPoint());
      return false;
    }
    const std::string device = "character device " + Numbers(st_);
    // The device is opened only to ask isatty and is closed again at once. O_NONBLOCK keeps the
    // open from waiting on modem lines, and O_NOCTTY keeps the device from becoming this process's
    // controlling terminal.
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
      const bool terminal = ::isatty(fd) != 0;
      ::close(fd);
      if (!terminal) {
        Report(Mark::kProblem, path_ + " is a " + device +
                                   " but not a terminal, so not a serial "
                                   "port: " +
                                   HowToPoint());
        return false;
      }
      Report(Mark::kOk, path_ + " is a terminal (" + device + ")");
      return true;
    }
    const int e = errno;
    // A denied open is not the problem line here, because ReportAccess explains it next. Every
    // open failure returns true, so the later checks still run on what stat found.
    if (e == EACCES || e == EPERM) {
      Report(Mark::kOk, path_ + " is a " + device +
                            "; it does not open for you: see "
                            "the next line");
    } else if (e == EBUSY) {
      Report(Mark::kProblem, path_ + " is a " + device +
                                 " that another program holds for "
                                 "exclusive use (it would not open: " +
                                 std::strerror(e) + "); see below");
    } else {
      Report(Mark::kProblem, path_ + " is a " + device +
                                 " but would not open: " + std::strerror(e) +
                                 "; is there hardware behind it?");
    }
    return true;
  }

  // Processes that made a pseudo-terminal are listed apart and do not count as holding it. Every
  // other holder sets held_, with a note when it holds the lock InitComm takes.
  void CheckHolders() {
    const PortHolders holders = FindHolders(st_);
    std::string others, makers;
    for (const PortHolder& h : holders.list) {
      std::string who = std::to_string(h.pid) + " (" + h.name + ")";
      if (h.made_it) {
        makers += (makers.empty() ? "" : ", ") + who;
        continue;
      }
      if (h.holds_lock) {
        who += ", holding the lock the library takes, so InitComm will give 1";
      }
      const std::string kind = WhatHolderIs(h.name, TtyName());
      if (!kind.empty()) who += ": " + kind;
      others += (others.empty() ? "" : "; ") + who;
    }
    // Only holders other than the pseudo-terminal's makers set held_, which then blocks opening
    // and scanning unless --force is given.
    held_ = !others.empty();
    if (held_) {
      Report(Mark::kProblem, path_ + " is open in " + others +
                                 ". Two programs on one port take each "
                                 "other's bytes: end the other one first");
    } else if (!makers.empty()) {
      Report(Mark::kOk, path_ + " is open only in " + makers +
                            ", which made the pseudo-terminal and holds "
                            "its other end, as `pelcor sim` does");
    } else if (holders.hidden) {
      Report(Mark::kOk, "none of the processes you may see has " + path_ +
                            " open (`sudo fuser -v " + path_ +
                            "` shows those of other users)");
    } else {
      Report(Mark::kOk, "no other process has " + path_ + " open");
    }
  }

  // The tty's name in sysfs, else the path below /dev as systemd writes it
  // in a unit's name ("pts/3": "pts-3").
  std::string TtyName() const {
    if (!tty_.name.empty()) return tty_.name;
    char resolved[PATH_MAX];
    std::string name =
        ::realpath(path_.c_str(), resolved) != nullptr ? resolved : path_;
    // rfind with position 0 is a prefix test.
    if (name.rfind("/dev/", 0) == 0) name.erase(0, 5);
    std::replace(name.begin(), name.end(), '/', '-');
    return name;
  }

  void CheckDriver() {
    const std::string at = sysfs_ + "/dev/char/" + Numbers(st_);
    // The case comes from the lookup done in BeforeOpening.
    switch (lookup_) {
      case SysfsLookup::kNone:
        // A pseudo-terminal has no entry under dev/char, so its absence is not applicable rather
        // than a problem.
        if (IsPseudoTerminal(st_.st_rdev)) {
          Report(Mark::kNotApplicable,
                 path_ +
                     " is a pseudo-terminal: no driver or adapter behind "
                     "it (`pelcor sim` makes those)");
        } else {
          Report(Mark::kNotApplicable,
                 "no driver to name: " + at + " is not there");
        }
        return;
      case SysfsLookup::kNotTty:
        Report(Mark::kProblem, at + " is " + tty_.dir +
                                   ", not a terminal's: not a serial port");
        return;
      case SysfsLookup::kTty:
        break;
    }
    // A tty whose device has no driver link belongs to the kernel itself, not to a serial port.
    if (tty_.driver.empty()) {
      Report(Mark::kProblem,
             tty_.name + " has no hardware behind it (" + tty_.dir +
                 "): a terminal of the kernel's own, such as a virtual "
                 "console, not a serial port; " +
                 HowToPoint());
      return;
    }
    const std::string what =
        tty_.name + ": driver " + tty_.driver + ", " + DriverKind(tty_.driver);
    // A UART whose type file reads "0" means the driver found no hardware at that port.
    if (tty_.uart_type == "0") {
      Report(Mark::kProblem,
             what +
                 ", but no UART was found behind it (its type is 0): this "
                 "machine has no such port; " +
                 HowToPoint());
    } else {
      Report(Mark::kOk, what);
    }
  }

  // The timer is read under the tty's own sysfs directory, while the advice names its path under
  // bus/usb-serial.
  std::string LatencyPath() const { return tty_.dir + "/device/latency_timer"; }
  std::string LatencyAdvicePath() const {
    return sysfs_ + "/bus/usb-serial/devices/" + tty_.name + "/latency_timer";
  }
  static std::string ForGood() {
    return "a udev rule, e.g. in /etc/udev/rules.d/99-ftdi-latency.rules: "
           "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", "
           "DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\"";
  }

  // The timer in ms, or -1 after reporting why it could not be read.
  int ReadLatency() {
    std::string text;
    int e = 0;
    if (!ReadFirstLine(LatencyPath(), &text, &e)) {
      Report(Mark::kProblem, "the latency timer of " + tty_.name +
                                 " does not read (" + LatencyPath() + ": " +
                                 std::strerror(e) + ")");
      return -1;
    }
    char* end = nullptr;
    const long ms = std::strtol(text.c_str(), &end, 10);
    // end == start means no digits at all, so "" or "abc" is rejected while "16" gives 16.
    if (end == text.c_str() || ms < 0 || ms > 255) {
      Report(Mark::kProblem, "the latency timer of " + tty_.name + " reads '" +
                                 text + "' (" + LatencyPath() + ")");
      return -1;
    }
    return static_cast<int>(ms);
  }

  void CheckLatency() {
    // Only the ftdi_sio driver exposes the latency timer.
    if (tty_.driver != "ftdi_sio") {
      Report(Mark::kNotApplicable,
             "no latency timer to check: only FTDI adapters (ftdi_sio) have "
             "one");
      return;
    }
    const int ms = ReadLatency();
    if (ms < 0) return;
    // Set only after a good read, so WhileOpen compares against a real first value.
    latency_before_ = ms;
    if (ms < kReplyWindowMs) {
      Report(Mark::kOk,
             Fmt("latency timer of %s: %d ms, within the library's %d ms "
                 "reply window",
                 tty_.name.c_str(), ms, kReplyWindowMs));
      return;
    }
    Report(Mark::kProblem,
           Fmt("latency timer of %s: %d ms%s, %s the library's %d ms reply "
               "window: the adapter holds short replies back that long. The "
               "library asks the driver for low latency when it opens the "
               "port: see below whether that took",
               tty_.name.c_str(), ms, ms == 16 ? " (the FTDI default)" : "",
               ms == kReplyWindowMs ? "as long as" : "longer than",
               kReplyWindowMs));
  }

  const int port_;
  const std::string sysfs_;
  const std::string path_;
  // Zero-initialized and filled by CheckDevice's stat, and valid only when CheckDevice returned
  // true.
  struct stat st_ {};
  SysfsLookup lookup_ = SysfsLookup::kNone;
  SysfsTty tty_;
  // -1 until CheckLatency reads the timer.
  int latency_before_ = -1;
  bool held_ = false;
};

}  // namespace

// Lets the checks read a copied or test sysfs tree instead of /sys.
void AddPlatformDoctorOptions(CLI::App* doctor, DoctorOptions& o) {
  doctor
      ->add_option("--sysfs", o.sysfs,
                   "the sysfs tree that the driver and latency timer are read "
                   "from; another one for a copied tree or for tests")
      ->type_name("DIR")
      ->capture_default_str();
}

// A path that names a server gets NetworkChecks, so LinuxChecks only ever sees local device paths.
std::unique_ptr<PortChecks> PortChecksFor(const DoctorOptions& o) {
  const std::string path = PortPath(o.port.port);
  if (NamesServer(path)) return NetworkPortChecks(o.port.port, path);
  return std::make_unique<LinuxChecks>(o);
}

}  // namespace pelcor::cli
