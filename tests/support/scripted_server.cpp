// The scripted serial device server (scripted_server.h).
#include "scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/rfc2217.h"

namespace pelcor::test {

using namespace pelcor::os::rfc2217;

namespace {

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a send to a closed peer
// into an error instead of a SIGPIPE that would end the test process. On the first error or
// zero-byte send it returns quietly, and the rest of the bytes are dropped.
void SendAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Answers the client as the script says, and notes its commands.
class Answers final : public CommandListener {
 public:
  Answers(const ScriptedServer::Script& script, int fd,
          std::vector<std::string>& commands, std::atomic<bool>& hang_up)
      : script_(script), fd_(fd), commands_(commands), hang_up_(hang_up) {}

  // Of the option negotiations, only WILL COM-PORT-OPTION, WILL BINARY and DO BINARY get a reply;
  // any other is ignored. A COM-PORT command is noted as decimal numbers: code 5 with value bytes
  // 0 and 8 becomes "5 0 8".
  void OnCommand(const Command& c) override {
    if (c.kind == Command::kOption) {
      if (!script_.answer) return;
      std::uint8_t reply[3];
      if (c.code == kComPortOption && c.verb == kWill) {
        Negotiation(script_.agree ? kDo : kDont, kComPortOption, reply);
      } else if (c.code == kBinary && c.verb == kWill) {
        Negotiation(kDo, kBinary, reply);
      } else if (c.code == kBinary && c.verb == kDo) {
        Negotiation(kWill, kBinary, reply);
      } else {
        return;
      }
      SendAll(fd_, reply, sizeof reply);
      return;
    }
    std::string text = std::to_string(c.code);
    for (int i = 0; i < c.size; ++i) {
      text += ' ';
      text += std::to_string(c.value[i]);
    }
    commands_.push_back(text);
    // The command is noted before the hang-up, so the one that triggers it still counts. exchange
    // clears the flag, so only one command hangs up. shutdown leaves the descriptor open, and the
    // serving thread ends when its next recv sees the end.
    if (hang_up_.exchange(false)) {
      shutdown(fd_, SHUT_RDWR);
      return;
    }
    if (!script_.answer || !script_.answer_commands) return;
    // A copy, so that makes_speed can replace the value in the reply without touching the command.
    std::uint8_t value[kMaxValue];
    std::copy(c.value, c.value + c.size, value);
    if (c.code == kSetBaudRate && script_.makes_speed != 0) {
      BaudRateValue(script_.makes_speed, value);
    }
    std::uint8_t reply[kCommandRoom];
    // The reply echoes the client's code, moved by kFromServer, with the same number of value
    // bytes.
    const std::size_t n =
        ComPortCommand(c.code + kFromServer, value, c.size, reply);
    SendAll(fd_, reply, n);
  }

 private:
  const ScriptedServer::Script& script_;
  int fd_;
  std::vector<std::string>& commands_;
  std::atomic<bool>& hang_up_;
};

}  // namespace

// The zeroed address leaves port 0, so the kernel picks a free loopback port, and getsockname
// reads it back. The thread starts last, so Serve sees listener_ and port_ already set.
ScriptedServer::ScriptedServer(Script script) : script_(script) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener_, 1);
  socklen_t size = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

// stop_ ends Serve's 20 ms polls so that join returns. The swap to -2 means the descriptor is
// closed only if Serve left it in client_.
ScriptedServer::~ScriptedServer() {
  stop_ = true;
  thread_.join();
  const int fd = client_.exchange(-2);
  if (fd >= 0) close(fd);
  close(listener_);
}

std::string ScriptedServer::url() const {
  std::string url = script_.raw ? "tcp" : "rfc2217";
  url += "://127.0.0.1:";
  url += std::to_string(port_);
  return url;
}

// Waits up to 200 × 10 ms = 2 s for a client to be accepted.
void ScriptedServer::Send(const std::vector<std::uint8_t>& bytes) {
  for (int i = 0; i < 200 && client_ < 0; ++i) usleep(10'000);
  SendAll(client_, bytes.data(), bytes.size());
}

void ScriptedServer::Hangup() { EndConnection(kClose); }
void ScriptedServer::Reset() { EndConnection(kReset); }

namespace {

void CloseConnection(int fd, int how) {
  if (how == ScriptedServer::kReset) {
    const linger abort{1, 0};  // a close with no lingering sends a reset
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  close(fd);
}

}  // namespace

// The serving thread closes the connection itself when it serves one: a
// close from here would wait for its poll to let go of the socket, which
// on a busy machine puts the close off by any time at all.
void ScriptedServer::EndConnection(int how) {
  // -1 means not yet accepted, so it waits up to 2 s. -2 means already ended, so it skips the
  // wait. While the thread serves, it gets `how` and up to 5 s to act on it. exchange(0) both
  // reads and withdraws the request: 0 means the thread closed the connection, and anything else
  // means it timed out, so the close happens here.
  for (int i = 0; i < 200 && client_ == -1; ++i) usleep(10'000);
  if (serving_) {
    ending_ = how;
    for (int i = 0; i < 500 && ending_ != 0; ++i) usleep(10'000);
    if (ending_.exchange(0) == 0) return;
  }
  // The swap to -2 lets only one of this, the destructor or Serve close the descriptor.
  const int fd = client_.exchange(-2);
  if (fd >= 0) CloseConnection(fd, how);
}

// Each row of /proc/net/tcp holds a slot, the local and remote addresses in hex, then the state.
// Port 40000 becomes ":9C40". A row whose remote end is this port in state 01 is a client socket
// still connected.
bool ScriptedServer::ClientSideEnded() const {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", port_);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // 01: ESTABLISHED, at the client's end of it.
    if (state == "01" && remote.size() > 5 &&
        remote.compare(remote.size() - 5, 5, port) == 0) {
      return false;
    }
  }
  return true;
}

// Copies under the mutex, since Serve appends to these vectors while holding it.
std::vector<std::uint8_t> ScriptedServer::Heard() {
  std::lock_guard<std::mutex> lock(mutex_);
  return heard_;
}

std::vector<std::uint8_t> ScriptedServer::Data() {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}

std::vector<std::string> ScriptedServer::Commands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

bool ScriptedServer::AwaitCommands(std::size_t count) {
  for (int i = 0; i < 200; ++i) {
    if (Commands().size() >= count) return true;
    usleep(10'000);
  }
  return false;
}

// Accepts a single connection, polling in 20 ms steps so that stop_ is noticed while no client has
// come.
void ScriptedServer::Serve() {
  pollfd waiting{listener_, POLLIN, 0};
  while (!stop_ && poll(&waiting, 1, 20) <= 0) {
  }
  if (stop_) return;
  const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  // What the test sends goes at once, not after the client's delayed
  // acknowledgement of the bytes before it.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  int expected = -1;
  // If EndConnection or the destructor has already set client_ to -2, the new connection is closed
  // at once.
  if (!client_.compare_exchange_strong(expected, fd)) {
    close(fd);
    return;
  }
  serving_ = true;
  SendAll(fd, script_.greeting.data(), script_.greeting.size());
  Reader reader;
  bool first = true;
  // A pending ending_ is checked on each pass, so a close request is handled within about one 20
  // ms poll.
  while (!stop_ && client_ >= 0) {
    if (const int how = ending_.load()) {
      client_ = -2;
      CloseConnection(fd, how);
      serving_ = false;
      ending_ = 0;
      return;
    }
    pollfd p{fd, POLLIN, 0};
    // Not reading leaves the client's bytes in the socket buffers, while ending_ and stop_ are
    // still honoured.
    if (!reading_) {
      usleep(20'000);
      continue;
    }
    if (poll(&p, 1, 20) <= 0) continue;
    std::uint8_t in[4096], data[4096];
    const ssize_t n = recv(fd, in, sizeof in, 0);
    // A client that closes with bytes of ours unread resets the
    // connection instead.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) client_closed_ = true;
    // client_ keeps the descriptor here, so the destructor or EndConnection closes it.
    if (n <= 0) {
      serving_ = false;
      return;
    }
    // Held through Take and Answers, so commands_ and data_ change only under the lock that
    // Commands() and Data() take.
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.insert(heard_.end(), in, in + n);
    if (script_.raw) {
      data_.insert(data_.end(), in, in + n);
      continue;
    }
    if (first && script_.answer_delay_ms > 0) {
      usleep(static_cast<useconds_t>(script_.answer_delay_ms) * 1000);
    }
    first = false;
    // reader lives outside the loop, so whatever it keeps carries from one recv to the next; only
    // Answers is built afresh.
    Answers answers(script_, fd, commands_, hang_up_on_command_);
    // Take gives how many data bytes it wrote to `data`; the Telnet parts go to answers.
    const std::size_t got =
        reader.Take(in, static_cast<std::size_t>(n), data, answers);
    data_.insert(data_.end(), data, data + got);
  }
  serving_ = false;
}

}  // namespace pelcor::test
