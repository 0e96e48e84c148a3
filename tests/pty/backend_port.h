// One port of the POSIX serial backend opened over a bare pseudo-terminal
// as the library opens it, and every call that takes a handle, for the
// backend's suites.
#ifndef PELCOR_TESTS_PTY_BACKEND_PORT_H
#define PELCOR_TESTS_PTY_BACKEND_PORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/serial.h"
#include "pty_support.h"
#include "serial_calls.h"

namespace pelcor::test {

using namespace pelcor::os;

// COMn opened on `path` as the library opens it: exclusive, 9600 8N1 with
// DTR and RTS off, the link's timeouts. INVALID_HANDLE_VALUE when it fails.
inline HANDLE OpenAsTheLibraryDoes(const std::string& path, int port = 1) {
  PointPortAt(port, path);
  const std::string name = "COM" + std::to_string(port);
  const HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                               nullptr, OPEN_EXISTING, 0, 0);
  if (h == INVALID_HANDLE_VALUE) return h;
  DCB d = LibraryDcb();
  COMMTIMEOUTS t = kLinkTimeouts;
  if (!SetCommState(h, &d) || !SetCommTimeouts(h, &t)) {
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// The deadline timers (timerfds) this process holds: one per open port.
inline std::vector<int> TimerDescriptors() {
  std::vector<int> timers;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(path.c_str(), link, sizeof link - 1) > 0 &&
        std::string(link) == "anon_inode:[timerfd]") {
      timers.push_back(fd);
    }
  }
  return timers;
}

// One port opened as the library opens it, closed at the end.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = OpenAsTheLibraryDoes(pty_.slave_path());
    ASSERT_NE(h_, INVALID_HANDLE_VALUE) << std::strerror(errno);
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  void FromDevice(const std::string& bytes) {
    ASSERT_EQ(write(pty_.master(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    usleep(5000);  // through the terminal's buffer to the slave
  }

  BarePty pty_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace pelcor::test

#endif
