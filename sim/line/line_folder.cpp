// The folder where simulated lines are published (line_folder.h).
#include "sim/line/line_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "sim/line/line_state.h"

namespace pelcor::sim {

namespace {

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() &&
         s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The process id a file's name starts with ("<pid>-..."), or 0.
long PidOfName(const std::string& name) {
  char* end = nullptr;
  const long pid = std::strtol(name.c_str(), &end, 10);
  return end != name.c_str() && *end == '-' && pid > 0 ? pid : 0;
}

// The state files in `folder`, by path.
std::vector<std::string> LinesIn(const std::string& folder) {
  std::vector<std::string> lines;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return lines;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name[0] != '.' && EndsWith(name, PELCOR_LINE_SUFFIX)) {
      lines.push_back(folder + "/" + name);
    }
  }
  ::closedir(dir);
  return lines;
}

// Removes what devices that are gone left in `folder`: a state file that no
// device holds, with its wake socket, and the half-made files of a device
// killed while it made them.
void Sweep(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const std::string suffix = PELCOR_LINE_SUFFIX;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    const long pid = PidOfName(name);
    if (pid == 0) continue;
    const std::string path = folder + "/" + name;
    if (EndsWith(name, suffix)) {
      if (LineIsLive(path)) continue;
      ::unlink(path.c_str());
      ::unlink((path.substr(0, path.size() - suffix.size()) + ".wake").c_str());
    } else if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      ::unlink(path.c_str());
    }
  }
  ::closedir(dir);
}

// The live line in the state file at `path` whose terminal is `rdev`.
std::optional<ServedLine> LineAt(const std::string& path, std::uint64_t rdev) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  PelcorLineState state{};
  const bool read_whole = ::pread(fd, &state, sizeof state, 0) ==
                          static_cast<ssize_t>(sizeof state);
  ::close(fd);
  if (!read_whole || state.magic != PELCOR_LINE_MAGIC ||
      state.version != PELCOR_LINE_VERSION || state.slave_rdev != rdev ||
      !LineIsLive(path)) {
    return std::nullopt;
  }
  return ServedLine{.path = path, .pid = state.device_pid};
}

}  // namespace

std::string LineFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
         "/pelcor-lines-" + std::to_string(::geteuid());
}

std::string MakeLineFolder() {
  const std::string folder = LineFolder();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(),
                            "line folder " + folder);
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "line folder " + folder);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw std::system_error(
        EPERM, std::generic_category(),
        "line folder " + folder + " is not a folder that only you may write");
  }
  Sweep(folder);
  return folder;
}

bool LineIsLive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  // The device holds an exclusive lock; a shared one is refused only while
  // it runs. Shared, so that two that look at once do not see each other
  // as the device.
  const bool live = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return live;
}

std::optional<ServedLine> FindLine(const std::string& listed,
                                   std::uint64_t rdev) {
  std::size_t start = 0;
  while (start <= listed.size()) {
    std::size_t end = listed.find(':', start);
    if (end == std::string::npos) end = listed.size();
    const std::string entry = listed.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    struct stat st {};
    if (::stat(entry.c_str(), &st) != 0) continue;
    const std::vector<std::string> files =
        S_ISDIR(st.st_mode) ? LinesIn(entry) : std::vector<std::string>{entry};
    for (const std::string& file : files) {
      if (auto line = LineAt(file, rdev)) return line;
    }
  }
  return std::nullopt;
}

}  // namespace pelcor::sim
