// Pseudo-terminal and clock helpers for the real-time tests (pty_support.h).
#include "pty_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

namespace pelcor::test {

BarePty::BarePty() {
  // O_NOCTTY keeps the master from becoming the process's controlling terminal, and O_CLOEXEC
  // keeps it out of child processes.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  // grantpt and unlockpt must come before the slave can be opened, and only ptsname_r on the
  // master yields the slave's path.
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name, sizeof name) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  slave_path_ = name;
}

BarePty::~BarePty() { CloseMaster(); }

void BarePty::CloseMaster() {
  if (master_ >= 0) close(master_);
  // Setting -1 makes a second call, or the destructor after an explicit close, do nothing.
  master_ = -1;
}

double NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 2 s and 500000 ns give 2000.5 ms.
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double ThreadCpuMs() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  // User plus system time, with microseconds divided by 1e3 to give milliseconds.
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void ListLine(const std::string& line_path) {
  if (line_path.empty()) return;
  const char* before = getenv("PELCOR_SIM_LINES");
  // Appends with ':' so that earlier lines stay listed: "a" then "b" gives "a:b". An unset or
  // empty variable gets just the path.
  const std::string lines = before != nullptr && *before != '\0'
                                ? std::string(before) + ":" + line_path
                                : line_path;
  setenv("PELCOR_SIM_LINES", lines.c_str(), 1);
}

void PointPortAt(int port, const std::string& path) {
  char name[] = "PELCOR_COM0";
  // Replaces the '0' at index 10 with the port digit, so port 3 gives PELCOR_COM3.
  name[10] = static_cast<char>('0' + port);
  setenv(name, path.c_str(), 1);
}

}  // namespace pelcor::test
