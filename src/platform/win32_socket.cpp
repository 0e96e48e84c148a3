// TCP connections for network ports over Winsock (socket.h). Errors are
// Win32 last-error codes, so that a host's GetLastError and the library's
// results report them as they report a local port's; the waits end on
// their deadline on the serial backend's clock, never before it.
//
// Winsock is started by each connection and cleaned up by its close
// (Winsock counts them), so that the library keeps no static constructor
// and no exit handler, and does no work in its entry routine.
//
// Our own headers come first; <windows.h> turns shared constant names into
// macros, so after it this file names none of them.
#include "platform/serial.h"
#include "platform/socket.h"
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

namespace pelcor::os::net {

// A wait that ran out: ERROR_TIMEOUT, as for a COM port's timed-out
// operation. A setting the server refused: ERROR_INVALID_PARAMETER, what
// SetCommState reports for a setting a driver cannot make. No modem lines:
// ERROR_NOT_SUPPORTED. A connection that is gone: ERROR_BAD_COMMAND, what
// a USB serial adapter's port reports on every call once the adapter has
// been unplugged, so that a host that copes with one copes with the other.
constinit const int kErrorTimedOut = ERROR_TIMEOUT,
                    kErrorRefused = ERROR_INVALID_PARAMETER,
                    kErrorNoModemLines = ERROR_NOT_SUPPORTED,
                    kErrorGone = ERROR_BAD_COMMAND;

namespace {

constexpr std::int64_t kNanosPerMicro = 1000;

::SOCKET Native(Socket s) { return static_cast<::SOCKET>(s); }

// Winsock's error of the call that just failed, as the thread's last error.
void KeepWinsockError() { ::SetLastError(::WSAGetLastError()); }

// What select() waits for.
enum class Ready { kRead, kWrite };

// Waits until `s` is ready or has failed (1), `deadline` has passed (0), or
// the wait itself failed (-1, error set). select() may round its timeout
// down, so an early wake-up before the deadline waits again.
int WaitUntil(::SOCKET s, Ready what, std::int64_t deadline) {
  for (;;) {
    const std::int64_t left = deadline - MonotonicNanos();
    const std::int64_t micros =
        left <= 0 ? 0 : (left + kNanosPerMicro - 1) / kNanosPerMicro;
    ::fd_set wanted, failed;
    FD_ZERO(&wanted);
    FD_ZERO(&failed);
    FD_SET(s, &wanted);
    FD_SET(s, &failed);  // a connection attempt that failed shows here
    ::timeval timeout;
    timeout.tv_sec = static_cast<long>(micros / 1'000'000);
    timeout.tv_usec = static_cast<long>(micros % 1'000'000);
    const int n =
        ::select(0, what == Ready::kRead ? &wanted : nullptr,
                 what == Ready::kWrite ? &wanted : nullptr, &failed, &timeout);
    if (n == SOCKET_ERROR) {
      KeepWinsockError();
      return -1;
    }
    if (n > 0) return 1;
    if (MonotonicNanos() >= deadline) return 0;
  }
}

// Connects `s` (non-blocking) to `address` by `deadline`. A refused
// connection keeps Winsock's own WSAECONNREFUSED, which a host's
// FormatMessage explains. (Windows itself tries a refused connection again
// for about two seconds, so there it may end as a timeout instead.)
bool ConnectBy(::SOCKET s, const ::addrinfo& address, std::int64_t deadline) {
  if (::connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) ==
      0) {
    return true;
  }
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return KeepWinsockError(), false;
  const int ready = WaitUntil(s, Ready::kWrite, deadline);
  if (ready < 0) return false;
  if (ready == 0) {
    ::SetLastError(kErrorTimedOut);
    return false;
  }
  int error = 0;
  int size = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                   &size) != 0) {
    return KeepWinsockError(), false;
  }
  ::SetLastError(static_cast<::DWORD>(error));
  return error == 0;
}

// A socket of `address`'s family, non-blocking, with Nagle's delay off (a
// command frame goes at once, not when more data would fill a segment).
::SOCKET OpenSocket(const ::addrinfo& address) {
  const ::SOCKET s =
      ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
  if (s == INVALID_SOCKET) return KeepWinsockError(), INVALID_SOCKET;
  u_long non_blocking = 1;
  const BOOL on = TRUE;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    KeepWinsockError();
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
               sizeof on);
  return s;
}

// Ends the use of Winsock that Connect began, keeping the last error.
void EndWinsock() {
  const ::DWORD saved = ::GetLastError();
  ::WSACleanup();
  ::SetLastError(saved);
}

}  // namespace

Socket Connect(const char* host, const char* port, std::int64_t deadline) {
  ::WSADATA data;
  const int started = ::WSAStartup(MAKEWORD(2, 2), &data);
  if (started != 0) {
    ::SetLastError(static_cast<::DWORD>(started));
    return kNoSocket;
  }
  ::addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ::addrinfo* found = nullptr;
  if (::getaddrinfo(host, port, &hints, &found) != 0 || found == nullptr) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);  // as a port that does not exist
    EndWinsock();
    return kNoSocket;
  }
  ::DWORD error = WSAECONNREFUSED;
  for (::addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const ::SOCKET s = OpenSocket(*a);
    if (s == INVALID_SOCKET) {
      error = ::GetLastError();
      continue;
    }
    if (ConnectBy(s, *a, deadline)) {
      ::freeaddrinfo(found);
      return static_cast<Socket>(s);
    }
    error = ::GetLastError();
    ::closesocket(s);
  }
  ::freeaddrinfo(found);
  ::SetLastError(error);
  EndWinsock();
  return kNoSocket;
}

bool SendAll(Socket s, const std::uint8_t* data, std::size_t size,
             std::int64_t deadline) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t left = size - done;
    const int part = left < 65536 ? static_cast<int>(left) : 65536;
    const int n =
        ::send(Native(s), reinterpret_cast<const char*>(data + done), part, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK) {
      return KeepWinsockError(), false;
    }
    const int ready = WaitUntil(Native(s), Ready::kWrite, deadline);
    if (ready < 0) return false;
    if (ready == 0) {
      ::SetLastError(kErrorTimedOut);
      return false;
    }
  }
  return true;
}

long Receive(Socket s, std::uint8_t* out, std::size_t size,
             std::int64_t deadline) {
  const int room = size < 65536 ? static_cast<int>(size) : 65536;
  for (;;) {
    const int ready = WaitUntil(Native(s), Ready::kRead, deadline);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    const int n = ::recv(Native(s), reinterpret_cast<char*>(out), room, 0);
    if (n > 0) return n;
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (n == 0) {
      ::SetLastError(kErrorGone);  // the server closed the connection
    } else {
      KeepWinsockError();
    }
    return -1;
  }
}

void CloseSocket(Socket s) {
  const ::DWORD saved = ::GetLastError();
  ::closesocket(Native(s));
  ::WSACleanup();
  ::SetLastError(saved);
}

std::int64_t Now() { return MonotonicNanos(); }
int LastNetError() { return static_cast<int>(::GetLastError()); }
void SetNetError(int code) { ::SetLastError(static_cast<::DWORD>(code)); }

}  // namespace pelcor::os::net
