// The server probe over POSIX sockets (server_probe.h): the library's own
// address parser and RFC 2217 codec, the library's bounds (two seconds for
// the connection and the agreement, one for an answer), and one attempt of
// each.
#include "tools/ports/server_probe.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/rfc2217.h"
#include "platform/server_address.h"

namespace pelcor::cli {

namespace {

namespace rfc = os::rfc2217;
using Clock = std::chrono::steady_clock;

// kConnectMs bounds both the connection and the RFC 2217 agreement. kAnswerMs bounds the speed's
// answer and the modem lines together.
constexpr int kConnectMs = 2000, kAnswerMs = 1000;
// The same 9600 bit/s that ServerProblem names when no answer comes.
constexpr std::uint32_t kAskedSpeed = 9600;  // the speed ports open at

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

// Clamped at 0 because poll waits forever on a negative timeout. With 0, a passed deadline makes
// poll return at once.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A connected socket, or -1 with errno set.
int ConnectTo(const ServerProbe& p) {
  // AF_UNSPEC lets getaddrinfo return both IPv4 and IPv6 addresses. They are tried in the order
  // given.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Every resolver failure becomes ENOENT, which ServerProblem reports as "there is no host".
  if (getaddrinfo(p.host.c_str(), p.port.c_str(), &hints, &found) != 0) {
    errno = ENOENT;
    return -1;
  }
  // One deadline covers every address, so a host with several addresses still gets 2 s in all.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(kConnectMs);
  // ECONNREFUSED stands when no address yields a socket.
  int fd = -1, error = ECONNREFUSED;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                a->ai_protocol);
    if (fd < 0) continue;
    // A non-blocking connect reports EINPROGRESS. The socket becomes writable once the attempt
    // ends, and SO_ERROR then holds its result.
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      // A poll that does not return 1, by timeout or by error, counts as ETIMEDOUT.
      error = poll(&pfd, 1, MsLeft(deadline)) == 1 ? 0 : ETIMEDOUT;
      socklen_t size = sizeof error;
      if (error == 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    } else {
      error = errno == EISCONN ? 0 : errno;
    }
    // A failed attempt is closed, and the loop tries the next address with whatever time is left.
    if (error != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) {
    const int on = 1;
    // TCP_NODELAY sends the short telnet commands at once instead of letting Nagle's algorithm
    // hold them back.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  // errno carries the last attempt's result, which is 0 when a socket connected.
  errno = error;
  return fd;
}

// Notes what the server says, until `done` holds or `deadline` passes.
class Listener final : public rfc::CommandListener {
 public:
  explicit Listener(ServerProbe& p) : p_(p) {}
  // Option replies only set agreed or refused. Among the server's command answers, only a
  // four-byte speed and a modem state with at least one byte are noted; everything else is
  // ignored.
  void OnCommand(const rfc::Command& c) override {
    if (c.kind == rfc::Command::kOption) {
      if (c.code == rfc::kComPortOption && c.verb == rfc::kDo) {
        p_.agreed = true;
      }
      if (c.code == rfc::kComPortOption && c.verb == rfc::kDont) {
        p_.refused = true;
      }
      return;
    }
    if (c.code == rfc::kFromServer + rfc::kSetBaudRate && c.size == 4) {
      p_.answered = true;
      p_.speed = rfc::BaudRateOf(c.value);
    }
    if (c.code == rfc::kFromServer + rfc::kNotifyModemState && c.size > 0) {
      p_.modem_reported = true;
      p_.modem_state = c.value[0];
    }
  }

 private:
  ServerProbe& p_;
};

// Returns when done() holds, the deadline passes, poll fails, or recv reports a close or an error.
// Results reach the probe only through the listener.
template <typename Done>
void ListenUntil(int fd, rfc::Reader& reader, Listener& listener,
                 Clock::time_point deadline, Done done) {
  std::uint8_t in[512], data[512];
  while (!done()) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, MsLeft(deadline)) != 1) return;
    const ssize_t n = recv(fd, in, sizeof in, 0);
    if (n <= 0) return;
    reader.Take(in, static_cast<std::size_t>(n), data, listener);
  }
}

// Offers COM-PORT-OPTION and binary both ways in one send, then waits up to 2 s for DO or DONT.
// Only after DO does it set the modem-state mask and the speed.
void Negotiate(int fd, ServerProbe& p) {
  std::uint8_t out[64];
  std::size_t n = rfc::Negotiation(rfc::kWill, rfc::kComPortOption, out);
  n += rfc::Negotiation(rfc::kWill, rfc::kBinary, out + n);
  n += rfc::Negotiation(rfc::kDo, rfc::kBinary, out + n);
  // One reader serves every phase, so a command split across two recv calls is still decoded
  // whole.
  rfc::Reader reader;
  Listener listener(p);
  Clock::time_point start = Clock::now();
  // MSG_NOSIGNAL turns a closed connection into a failed send instead of SIGPIPE. A short send
  // ends the probe with its flags still false.
  if (send(fd, out, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
  ListenUntil(fd, reader, listener,
              start + std::chrono::milliseconds(kConnectMs),
              [&] { return p.agreed || p.refused; });
  // Recorded even when nothing came, in which case it is about the full 2 s.
  p.agree_ms = MsSince(start);
  if (!p.agreed) return;
  // A mask of 0xFF asks the server to report every modem-state bit.
  const std::uint8_t mask = 0xFF;
  std::uint8_t speed[4];
  rfc::BaudRateValue(kAskedSpeed, speed);
  n = rfc::ComPortCommand(rfc::kSetModemStateMask, &mask, 1, out);
  n += rfc::ComPortCommand(rfc::kSetBaudRate, speed, 4, out + n);
  // The clock restarts so that answer_ms counts from the command alone.
  start = Clock::now();
  if (send(fd, out, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
  ListenUntil(fd, reader, listener,
              start + std::chrono::milliseconds(kAnswerMs),
              [&] { return p.answered; });
  // The third wait shares the second one's deadline. If the answer came after 300 ms, the modem
  // lines get the remaining 700 ms.
  p.answer_ms = MsSince(start);
  // The modem lines may come after the answer; give them the rest.
  ListenUntil(fd, reader, listener,
              start + std::chrono::milliseconds(kAnswerMs),
              [&] { return p.modem_reported; });
}

}  // namespace

bool NamesServer(const std::string& path) {
  return os::net::NamesServer(path.c_str());
}

// Connects only when the address parses, and negotiates only for rfc2217. A raw bridge's probe
// ends once the connection comes, and the socket is closed before returning.
ServerProbe ProbeServer(const std::string& path) {
  ServerProbe p;
  os::net::ServerAddress address{};
  p.well_formed = os::net::ParseServerAddress(path.c_str(), &address);
  if (!p.well_formed) return p;
  p.rfc2217 = address.rfc2217;
  p.host = address.host;
  p.port = address.port;
  const Clock::time_point start = Clock::now();
  const int fd = ConnectTo(p);
  p.connect_ms = MsSince(start);
  if (fd < 0) {
    p.connect_error = errno;
    return p;
  }
  if (p.rfc2217) Negotiate(fd, p);
  close(fd);
  return p;
}

// Follows the probe's order: address, connection, agreement, answer. The first failing step gives
// the sentence. Modem lines are never judged here.
std::string ServerProblem(const ServerProbe& p) {
  if (!p.well_formed) {
    return "that is not a server's address: write it as rfc2217://HOST:PORT "
           "(or tcp://HOST:PORT for a raw TCP bridge), with a port number "
           "from 1 to 65535";
  }
  const std::string where = p.host + " port " + p.port;
  switch (p.connect_error) {
    case 0:
      break;
    case ENOENT:
      return "there is no host " + p.host + ": check the name";
    case ECONNREFUSED:
      return "nothing listens on " + where +
             ": is the server running, and is that its port?";
    case ETIMEDOUT:
      return "no connection to " + where +
             " within 2 s: a firewall, or a host that is down";
    default:
      return "no connection to " + where + ": " +
             std::strerror(p.connect_error);
  }
  // A raw bridge that connects has nothing further to check.
  if (!p.rfc2217) return "";
  // Refusal is checked before agreement because a DONT ends the wait just as a DO does.
  if (p.refused) {
    return "the server refused RFC 2217 (it said DONT COM-PORT-OPTION): "
           "make its port a telnet(rfc2217) one, or name it tcp:// if it is "
           "a raw bridge";
  }
  if (!p.agreed) {
    return "the server did not agree to RFC 2217 within 2 s: it may be a "
           "raw TCP bridge (name it tcp://) or another kind of server";
  }
  if (!p.answered) {
    return "the server did not answer a speed of 9600 bit/s within 1 s";
  }
  return "";
}

}  // namespace pelcor::cli
