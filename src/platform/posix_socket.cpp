// TCP connections for network ports over POSIX sockets (socket.h). The
// waits are the serial backend's own (posix_wait.h), to the nanosecond and
// never before their deadline; errors are errno values.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_wait.h"
#include "platform/socket.h"

namespace pelcor::os::net {

constinit const int kErrorTimedOut = ETIMEDOUT, kErrorRefused = EINVAL,
                    kErrorNoModemLines = ENOTTY, kErrorGone = EIO;

namespace {

// Connects `fd` (non-blocking) to `address` by `deadline`.
bool ConnectBy(int fd, const addrinfo& address, std::int64_t deadline) {
  if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  const int events = posix::WaitUntil(fd, -1, POLLOUT, deadline);
  if (events < 0) return false;
  if (events == 0) {
    errno = ETIMEDOUT;
    return false;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
  errno = error;
  return error == 0;
}

}  // namespace

Socket Connect(const char* host, const char* port, std::int64_t deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, port, &hints, &found) != 0 || found == nullptr) {
    errno = ENOENT;  // no such host: as a port path that does not exist
    return kNoSocket;
  }
  int error = ECONNREFUSED;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
               a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    // A command frame goes at once, not when more data would fill a
    // segment.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (ConnectBy(fd, *a, deadline)) {
      freeaddrinfo(found);
      return fd;
    }
    error = errno;
    close(fd);
  }
  freeaddrinfo(found);
  errno = error;
  return kNoSocket;
}

bool SendAll(Socket s, const std::uint8_t* data, std::size_t size,
             std::int64_t deadline) {
  const int fd = static_cast<int>(s);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    const int events = posix::WaitUntil(fd, -1, POLLOUT, deadline);
    if (events < 0) return false;
    if (events == 0) {
      errno = ETIMEDOUT;
      return false;
    }
  }
  return true;
}

long Receive(Socket s, std::uint8_t* out, std::size_t size,
             std::int64_t deadline) {
  const int fd = static_cast<int>(s);
  for (;;) {
    const int events = posix::WaitUntil(fd, -1, POLLIN, deadline);
    if (events < 0) return -1;
    if (events == 0) return 0;
    const ssize_t n = recv(fd, out, size, 0);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 0) errno = EIO;  // the server closed the connection
    return -1;
  }
}

void CloseSocket(Socket s) {
  const int saved = errno;
  close(static_cast<int>(s));
  errno = saved;
}

std::int64_t Now() { return posix::MonotonicNow(); }
int LastNetError() { return errno; }
void SetNetError(int code) { errno = code; }

}  // namespace pelcor::os::net
