// Port names and error words on POSIX systems (port_hints.h,
// posix_ports.h). The library opens COMn as the path in PELCOR_COMn when it
// is set, else /dev/ttyS(n-1); when it fails it says only 1 or 8, so the
// reason is found by trying the path again here.
#include "tools/ports/posix_ports.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/line_facts.h"
#include "platform/posix_port_names.h"
#include "tools/ports/port_hints.h"
#include "tools/ports/server_probe.h"
#include "tools/sim/sim_line_hint.h"

namespace pelcor::cli {

std::string PortVariable(int port) {
  return os::posix::PortNamesOf(port).variable;
}

// The path as the backend opens it, built from the same shared names, so every hint here names the
// path that the library actually tried.
std::string PortPath(int port) {
  const os::posix::PortNames names = os::posix::PortNamesOf(port);
  return os::posix::PortPath(names);
}

// True only when the variable supplied the path; otherwise the path is the /dev/ttyS(n-1) default.
bool PortPathFromVariable(int port) {
  return os::posix::PortPathFromVariable(os::posix::PortNamesOf(port)) !=
         nullptr;
}

namespace {

// Two kinds of advice: when the variable gave the path, that path may be wrong; when it did not,
// the default is in use and the variable should be set.
std::string HowToPoint(int port) {
  return PortPathFromVariable(port)
             ? "Check the path in " + PortVariable(port) +
                   " (`pelcor sim` prints the one of its device)."
             : "Set " + PortVariable(port) +
                   " to the device's path, e.g. /dev/ttyUSB0, or to the path "
                   "that `pelcor sim` prints.";
}

}  // namespace

std::string PortPlace(int port) {
  return PortPath(port) + (PortPathFromVariable(port)
                               ? " (from " + PortVariable(port) + ")"
                               : "");
}

bool IsRawBridge(int port) { return PortPath(port).rfind("tcp://", 0) == 0; }

// The library marks a port whose line has gone and fails every later call
// on it with the errno that said so: EIO for a hang-up (the pseudo-
// terminal's other end closed, a server's connection lost), ENXIO or ENODEV
// for an adapter that was unplugged.
std::optional<HangUp> HungUp(int port, std::int32_t code) {
  // Any other code returns none, so the caller reports it as a plain operating-system error.
  if (code != EIO && code != ENXIO && code != ENODEV) return std::nullopt;
  const std::string path = PortPath(port);
  // A server is checked first because its path is an address and not a device node.
  if (NamesServer(path)) {
    return HangUp{"the connection to " + path + " ended",
                  "the server closed it, or the network dropped it"};
  }
  // A path under /dev/pts/ is a pseudo-terminal, whose hang-up means its other end closed.
  if (path.rfind("/dev/pts/", 0) == 0) {
    return HangUp{path + " hung up",
                  "the program at its other end, such as `pelcor sim`, "
                  "ended"};
  }
  return HangUp{path + " hung up",
                "the adapter was unplugged, or its driver let go of it"};
}

std::string WhyNotOpened(int port) {
  const std::string path = PortPath(port);
  if (NamesServer(path)) {
    // An empty reason means the probe found nothing wrong, so the failure was passing. The full
    // stop is skipped after a reason that already ends in a question, such as ServerProblem's "is
    // that its port?".
    const std::string why = ServerProblem(ProbeServer(path));
    return PortPlace(port) + ": " +
           (why.empty() ? "the server answers now; it may have been busy "
                          "with another client a moment ago. Try again."
                        : why + (why.back() == '?' ? "" : "."));
  }
  struct stat st {};
  // stat runs before open so that a missing or misnamed path, such as ENOENT, gets the advice on
  // where to point COMn instead of an access hint.
  if (::stat(path.c_str(), &st) != 0) {
    return PortPlace(port) + ": " + std::strerror(errno) + ". " +
           HowToPoint(port);
  }
  // O_NOCTTY keeps this test from making the device the controlling terminal, and O_NONBLOCK keeps
  // open from waiting for a modem line's carrier.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // errno is saved because the strerror and string calls below may change it.
    const int e = errno;
    if (e == EACCES || e == EPERM) {
      return path + ": " + std::strerror(e) +
             ". You need read and write access: see `ls -l " + path +
             "` (serial ports usually belong to the group dialout: `sudo "
             "usermod -aG dialout $USER`, then log in again).";
    }
    if (e == EBUSY) {
      return path + ": " + std::strerror(e) +
             ". Another program holds it for exclusive use; close that "
             "program first.";
    }
    return path + ": " + std::strerror(e) + ".";
  }
  std::string why;
  // A path that opens but is no terminal, such as a regular file, could never take line settings.
  if (!::isatty(fd)) {
    why = PortPlace(port) + " is not a serial port (not a terminal). " +
          HowToPoint(port);
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    why = path +
          " is locked by another program (a terminal program, another "
          "pelcor, ModemManager?); close that program first.";
  } else {
    why = path +
          " opens now; another program may have held it a moment ago. Try "
          "again.";
  }
  ::close(fd);
  return why;
}

std::string WhyNotSetUp(int port) {
  const std::string path = PortPath(port);
  if (NamesServer(path)) {
    return "The server at " + PortPlace(port) +
           " did not confirm those settings within 1 s, or made another "
           "speed than the one asked for.";
  }
  // The port is opened again only to learn whether it is a terminal. A path that will not open
  // counts as no terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  bool terminal = false;
  if (fd >= 0) {
    terminal = ::isatty(fd) != 0;
    ::close(fd);
  }
  if (!terminal) {
    return PortPlace(port) + " is not a serial port. " + HowToPoint(port);
  }
  return "The driver of " + PortPlace(port) +
         " refused those settings; is it a serial port that can run at " +
         std::to_string(PELCOR_OPENING_SPEED) + " bit/s?";
}

std::string OsErrorText(std::int32_t code) {
  return "error " + std::to_string(code) + " (" + std::strerror(code) + ")";
}

std::string NoModemStatusHint(int port) {
  const std::string path = PortPath(port);
  // Checked before the rfc2217 prefix below. Any other path, including a pseudo-terminal, gets its
  // hint from MissingLineHint.
  if (IsRawBridge(port)) {
    return path +
           " is a raw TCP bridge, which carries no modem lines: a server "
           "that speaks RFC 2217 (rfc2217://) reports them.";
  }
  if (path.rfind("rfc2217://", 0) == 0) {
    return "The server at " + path +
           " has not reported the modem lines; `pelcor doctor` asks it.";
  }
  // A pseudo-terminal has modem lines only as the simulated line.
  return MissingLineHint(path);
}

}  // namespace pelcor::cli
