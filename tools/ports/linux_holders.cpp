// Which other processes hold a device open on Linux, from /proc
// (linux_holders.h, port_holders.h): each process's descriptors that lead
// to the same device number, and the flock on the device's node that the
// library takes for exclusive use (/proc/locks). A process that holds the
// master of the same pseudo-terminal too made it: `pelcor sim` keeps its own
// end open, as a test that makes a pseudo-terminal does.
#include "tools/ports/linux_holders.h"

#include <dirent.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "tools/ports/port_hints.h"
#include "tools/ports/port_holders.h"
#include "tools/ports/posix_ports.h"

namespace pelcor::cli {

namespace {

// Unix 98 pseudo-terminal slaves: majors 136 to 143, the index counted on
// from 136:0 across the 20 bits of the minor.
constexpr unsigned kPtySlaveMajor = 136;
constexpr unsigned kPtySlaveMajors = 8;
constexpr unsigned kPtyMasterMajor = 5, kPtyMasterMinor = 2;  // /dev/ptmx

bool IsNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

std::string ProcessName(long pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(comm, name) || name.empty()) return "?";
  return name;
}

// The index of the pseudo-terminal whose master descriptor `fd` of `pid`
// is, from its fdinfo; -1 if not told.
long MasterIndex(long pid, const char* fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("tty-index:", 0) == 0) {
      return std::strtol(line.c_str() + 10, nullptr, 10);
    }
  }
  return -1;
}

PortHolder* Find(PortHolders& holders, long pid) {
  for (PortHolder& h : holders.list) {
    if (h.pid == pid) return &h;
  }
  return nullptr;
}

// Looks through the descriptors of `pid`.
void LookAt(long pid, dev_t rdev, long pty_index, PortHolders& holders) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) {
    if (errno == EACCES || errno == EPERM) holders.hidden = true;
    return;
  }
  bool holds = false, master = false;
  while (const dirent* e = ::readdir(dir)) {
    if (!IsNumber(e->d_name)) continue;
    struct stat st {};
    if (::stat((fd_dir + "/" + e->d_name).c_str(), &st) != 0) continue;
    if (!S_ISCHR(st.st_mode)) continue;
    if (st.st_rdev == rdev) holds = true;
    if (pty_index >= 0 && major(st.st_rdev) == kPtyMasterMajor &&
        minor(st.st_rdev) == kPtyMasterMinor &&
        MasterIndex(pid, e->d_name) == pty_index) {
      master = true;
    }
  }
  ::closedir(dir);
  if (holds) holders.list.push_back({pid, ProcessName(pid), false, master});
}

// The processes that hold a flock on the node `device`.
void LookAtLocks(const struct stat& device, PortHolders& holders) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:19:5 0 EOF"; waiters have "->".
    std::istringstream words(line);
    std::string n, kind, mode, access, where;
    long pid = 0;
    if (!(words >> n >> kind) || kind != "FLOCK") continue;
    if (!(words >> mode >> access >> pid >> where)) continue;
    unsigned maj = 0, min = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &inode) != 3) {
      continue;
    }
    if (maj != major(device.st_dev) || min != minor(device.st_dev) ||
        inode != device.st_ino || pid == ::getpid()) {
      continue;
    }
    PortHolder* h = Find(holders, pid);
    if (h == nullptr) {
      holders.list.push_back({pid, ProcessName(pid), true, false});
    } else {
      h->holds_lock = true;
    }
  }
}

// Whether the device number `rdev` is a terminal's: one in the ranges of
// the terminal drivers that /proc/tty/drivers lists ("serial  /dev/ttyS  4
// 64-95  serial"); any device when that list does not read. Other devices
// (/dev/null) are open in many processes, and no serial port.
bool IsTerminal(dev_t rdev) {
  std::ifstream drivers("/proc/tty/drivers");
  if (!drivers) return true;
  std::string line;
  while (std::getline(drivers, line)) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.size() < 4) continue;
    const unsigned maj =
        std::strtoul(words[words.size() - 3].c_str(), nullptr, 10);
    unsigned first = 0, last = 0;
    const int n =
        std::sscanf(words[words.size() - 2].c_str(), "%u-%u", &first, &last);
    if (n < 1) continue;
    if (n == 1) last = first;
    if (major(rdev) == maj && minor(rdev) >= first && minor(rdev) <= last) {
      return true;
    }
  }
  return IsPseudoTerminal(rdev);
}

}  // namespace

bool IsPseudoTerminal(dev_t rdev) {
  return major(rdev) >= kPtySlaveMajor &&
         major(rdev) < kPtySlaveMajor + kPtySlaveMajors;
}

PortHolders FindHolders(const struct stat& device) {
  PortHolders holders;
  const long pty_index =
      IsPseudoTerminal(device.st_rdev)
          ? static_cast<long>((major(device.st_rdev) - kPtySlaveMajor) << 20 |
                              minor(device.st_rdev))
          : -1;
  DIR* proc = ::opendir("/proc");
  if (proc != nullptr) {
    const long self = ::getpid();
    while (const dirent* e = ::readdir(proc)) {
      if (!IsNumber(e->d_name)) continue;
      const long pid = std::strtol(e->d_name, nullptr, 10);
      if (pid != self) LookAt(pid, device.st_rdev, pty_index, holders);
    }
    ::closedir(proc);
  }
  LookAtLocks(device, holders);
  return holders;
}

std::string OthersText(const PortHolders& holders) {
  std::string others;
  for (const PortHolder& h : holders.list) {
    if (h.made_it) continue;
    others += (others.empty() ? "" : ", ") + std::to_string(h.pid) + " (" +
              h.name + ")";
  }
  return others;
}

std::string OtherHolders(int port) {
  struct stat st {};
  if (::stat(PortPath(port).c_str(), &st) != 0 || !S_ISCHR(st.st_mode) ||
      !IsTerminal(st.st_rdev)) {
    return "";
  }
  const std::string others = OthersText(FindHolders(st));
  return others.empty() ? "" : PortPlace(port) + " is open in " + others;
}

std::string WhatHolderIs(const std::string& name, const std::string& tty) {
  if (name.find("getty") != std::string::npos) {
    const std::string unit = "serial-getty@" + tty + ".service";
    return "a serial console that offers a login on it; stop it with `sudo "
           "systemctl stop " +
           unit + "` and keep it off with `sudo systemctl mask " + unit + "`";
  }
  if (name == "ModemManager") {
    return "a modem manager that probes serial ports for modems; keep it off "
           "this one with a udev rule (ENV{ID_MM_DEVICE_IGNORE}=\"1\") or "
           "stop it: `sudo systemctl stop ModemManager`";
  }
  if (name == "gpsd") {
    return "the GPS daemon; stop it: `sudo systemctl stop gpsd.socket "
           "gpsd.service`";
  }
  if (name == "brltty") {
    return "the braille display daemon, which claims some USB serial "
           "adapters; `sudo systemctl mask brltty-udev.service`, or remove "
           "brltty";
  }
  return "";
}

}  // namespace pelcor::cli
