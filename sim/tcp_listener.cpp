// The simulator's TCP plumbing for servers (tcp_listener.h).
#include "sim/tcp_listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pelcor::sim {

namespace {

// Connections the kernel may queue before AcceptTcp takes them.
constexpr int kBacklog = 4;

// Sets fd to -1 after closing, so the loop in ListenTcp sees the attempt as failed and moves on.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// "127.0.0.1:40000", "[::1]:40000".
std::string AddressText(const sockaddr_storage& ss, socklen_t len) {
  char host[NI_MAXHOST], service[NI_MAXSERV];
  // Numeric forms only, so no name lookup can block; any failure gives "?".
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host,
                    sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  // An IPv6 address is bracketed so that its own colons stay apart from the port's.
  const std::string h = ss.ss_family == AF_INET6 ? "[" + std::string(host) + "]"
                                                 : std::string(host);
  return h + ":" + service;
}

}  // namespace

int ListenTcp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, AI_PASSIVE yields the wildcard addresses; AI_NUMERICSERV because the service
  // is always decimal text.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int e = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                                  service.c_str(), &hints, &list);
      e != 0) {
    throw std::system_error(
        std::make_error_code(std::errc::address_not_available),
        "no address " + host + ": " + ::gai_strerror(e));
  }
  // Holds the errno of the last failed socket, bind or listen, thrown if no address works.
  int error = EADDRNOTAVAIL;
  int fd = -1;
  // Stops at the first address that both binds and listens; a later one is never tried.
  for (const addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                  a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 ||
        ::listen(fd, kBacklog) != 0) {
      error = errno;
      CloseFd(fd);
    }
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    throw std::system_error(error, std::generic_category(),
                            "listen on " + host + ":" + service);
  }
  return fd;
}

std::uint16_t BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  // The port lies in a different place for each family, and is in network byte order.
  return ntohs(ss.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6&>(ss).sin6_port
                   : reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

int AcceptTcp(int listen_fd, std::string& peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  // With the listener non-blocking, an empty queue fails here too, so -1 means no client as well
  // as an error.
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  peer = AddressText(ss, len);
  return fd;
}

}  // namespace pelcor::sim
