// What the network port's suites share: COM1 pointed at a scripted server
// (tests/support/scripted_server.h) and opened as the library opens it,
// and small helpers to read, wait and compare bytes.
#ifndef PELCOR_TESTS_NET_NET_FIXTURE_H
#define PELCOR_TESTS_NET_NET_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial.h"
#include "pty_support.h"
#include "scripted_server.h"
#include "serial_calls.h"

namespace pelcor::test {

using Bytes = std::vector<std::uint8_t>;
using Script = ScriptedServer::Script;

// Win32's values that the library has no name for.
inline constexpr os::DWORD PURGE_TXABORT = 0x0001, PURGE_RXABORT = 0x0002,
                           PURGE_TXCLEAR = 0x0004, MS_DSR_ON = 0x0020;

// The usual script with one change.
inline Script With(const std::function<void(Script&)>& change) {
  Script script;
  change(script);
  return script;
}

inline os::HANDLE OpenPortAt(int port, const std::string& url) {
  PointPortAt(port, url);
  const std::string name = "COM" + std::to_string(port);
  return os::CreateFileA(name.c_str(), os::GENERIC_READ | os::GENERIC_WRITE, 0,
                         nullptr, os::OPEN_EXISTING, 0, 0);
}

// Waits up to two seconds for `done`.
inline bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    usleep(10'000);
  }
  return done();
}

// COM1 opened on a scripted server as the library opens it.
class NetPortTest : public ::testing::Test {
 protected:
  void Open(Script script = {}) {
    server_ = std::make_unique<ScriptedServer>(script);
    h_ = OpenPortAt(1, server_->url());
    ASSERT_NE(h_, os::INVALID_HANDLE_VALUE) << std::strerror(errno);
    os::DCB d = LibraryDcb();
    ASSERT_EQ(os::SetCommState(h_, &d), 1) << std::strerror(errno);
    SetTimeouts(kLinkTimeouts);
  }
  void SetTimeouts(os::COMMTIMEOUTS t) {
    ASSERT_EQ(os::SetCommTimeouts(h_, &t), 1);
  }
  void TearDown() override {
    if (h_ != os::INVALID_HANDLE_VALUE) os::CloseHandle(h_);
  }
  // Reads up to `size` bytes as ReadFile gives them; a read that fails
  // gives what it had.
  std::string Read(os::DWORD size) {
    std::string got(size, '\0');
    os::DWORD n = 0;
    EXPECT_EQ(os::ReadFile(h_, got.data(), size, &n, nullptr), 1);
    got.resize(n);
    return got;
  }
  // Sends `bytes` from the server and waits until the port could have
  // them.
  void Arrive(const Bytes& bytes) {
    server_->Send(bytes);
    usleep(20'000);
  }
  os::DWORD InQueue() {
    os::COMSTAT stat{};
    os::DWORD errors = 7;
    EXPECT_EQ(os::ClearCommError(h_, &errors, &stat), 1);
    EXPECT_EQ(errors, 0u);  // a connection keeps no line errors
    return stat.cbInQue;
  }

  std::unique_ptr<ScriptedServer> server_;
  os::HANDLE h_ = os::INVALID_HANDLE_VALUE;
};

}  // namespace pelcor::test

#endif
