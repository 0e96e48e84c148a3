// A TCP connection as a network port uses it: connect, send and receive,
// each bounded by a deadline on the monotonic clock (nanoseconds), and the
// platform's last-error code. POSIX sockets in posix_socket.cpp, Winsock in
// win32_socket.cpp.
#ifndef PELCOR_PLATFORM_SOCKET_H
#define PELCOR_PLATFORM_SOCKET_H

#include <cstddef>
#include <cstdint>

namespace pelcor::os::net {

using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// The platform's error codes for what a network port reports: a wait that
// ran out, a setting the server refused or changed, a port without modem
// lines, and a connection that is gone.
extern const int kErrorTimedOut, kErrorRefused, kErrorNoModemLines, kErrorGone;

// Connects to `host` (a name, an IPv4 address, or an IPv6 one) on `port`,
// with Nagle's delay off, giving up at `deadline`. kNoSocket with the
// error set when it cannot.
Socket Connect(const char* host, const char* port, std::int64_t deadline);
// Sends all `size` bytes by `deadline`; false with the error set.
bool SendAll(Socket s, const std::uint8_t* data, std::size_t size,
             std::int64_t deadline);
// Waits for bytes until `deadline` (never ending before it) and reads at
// most `size` of them: the count, 0 at the deadline, or -1 with the error
// set when the connection failed or the server closed it.
long Receive(Socket s, std::uint8_t* out, std::size_t size,
             std::int64_t deadline);
void CloseSocket(Socket s);

std::int64_t Now();
int LastNetError();
void SetNetError(int code);

}  // namespace pelcor::os::net

#endif
