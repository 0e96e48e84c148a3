// What the tests of the simulated RFC 2217 serial device server share: a
// raw TCP client, the Telnet bytes they send and expect, written out by
// hand, and a fixture with the server and a client connected to it.
#ifndef PELCOR_TESTS_SIM_RFC2217_CLIENT_H
#define PELCOR_TESTS_SIM_RFC2217_CLIENT_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/rfc2217_device.h"

namespace pelcor::sim::rfc2217_test {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr milliseconds kPatience{3000};  // a loaded 2-core machine

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// IAC SB COM-PORT-OPTION body IAC SE; a 0xFF in the body is written doubled
// by the caller.
inline Bytes Sb(const Bytes& body) {
  return Bytes{0xFF, 0xFA, 0x2C} + body + Bytes{0xFF, 0xF0};
}

inline const Bytes kWillComPort = {0xFF, 0xFB, 0x2C};
inline const Bytes kDoComPort = {0xFF, 0xFD, 0x2C};
// SET-BAUDRATE 0, a query, and its answers at 9600 and 19200 bit/s.
inline const Bytes kAskSpeed = Sb({0x01, 0, 0, 0, 0});
inline const Bytes kSpeed9600 = Sb({0x65, 0x00, 0x00, 0x25, 0x80});
inline const Bytes kSpeed19200 = Sb({0x65, 0x00, 0x00, 0x4B, 0x00});
inline const Bytes kSpeed1200 = Sb({0x65, 0x00, 0x00, 0x04, 0xB0});

class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { Close(); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Send(const Bytes& b) {
    ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(b.size()));
  }
  // Reads until `n` bytes have come, the server closes, or `patience` has
  // passed.
  Bytes Read(std::size_t n, milliseconds patience = kPatience) {
    Bytes out;
    const auto deadline = Clock::now() + patience;
    while (out.size() < n) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      pollfd p = {fd_, POLLIN, 0};
      if (left.count() <= 0 ||
          ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        break;
      }
      std::uint8_t buf[4096];
      const ssize_t got =
          ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // Whether the server closed the connection (end of file or a reset).
  bool ClosedByServer() {
    pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kPatience.count())) != 1) return false;
    std::uint8_t b;
    return ::recv(fd_, &b, 1, 0) <= 0;
  }
  // Agrees on the COM-PORT-OPTION.
  void Agree() {
    Send(kWillComPort);
    EXPECT_EQ(Read(3), kDoComPort);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class Rfc2217DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = std::make_unique<Rfc2217Device>(options_);
    ASSERT_NE(dev_->port(), 0);
    dev_->SetTrace([this](Clock::time_point, const Frame& f) {
      std::lock_guard<std::mutex> lock(m_);
      frames_.push_back(f);
      cv_.notify_all();
    });
    dev_->SetClientTrace([this](Clock::time_point, const std::string& what) {
      std::lock_guard<std::mutex> lock(m_);
      clients_.push_back(what);
      cv_.notify_all();
    });
    client_ = std::make_unique<Client>(dev_->port());
    ASSERT_TRUE(client_->connected());
  }
  void TearDown() override {
    client_.reset();
    dev_.reset();
  }
  bool WaitFrames(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, kPatience, [&] { return frames_.size() >= n; });
  }
  // Waits for the n-th client event; returns it ("" if none came).
  std::string ClientEvent(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, kPatience, [&] { return clients_.size() > n; });
    return clients_.size() > n ? clients_[n] : "";
  }
  std::vector<FrameKind> Kinds() {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<FrameKind> kinds;
    for (const Frame& f : frames_) kinds.push_back(f.kind);
    return kinds;
  }

  Rfc2217Device::Options options_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  std::vector<std::string> clients_;
  std::unique_ptr<Rfc2217Device> dev_;
  std::unique_ptr<Client> client_;
};

}  // namespace pelcor::sim::rfc2217_test

#endif
