// The simulator's TCP plumbing for servers (POSIX only): a listening
// socket on a host's address, the port it is bound to, and a client taken
// from it, each descriptor non-blocking and closed on exec.
#ifndef PELCOR_SIM_TCP_LISTENER_H
#define PELCOR_SIM_TCP_LISTENER_H

#include <cstdint>
#include <string>

namespace pelcor::sim {

// Listens on the first address of `host` (a numeric address or a name;
// empty: every address) that takes `port` (0: any free one). Throws
// std::system_error if none does.
int ListenTcp(const std::string& host, std::uint16_t port);
// The port a socket is bound to; 0 if it cannot be told.
std::uint16_t BoundPort(int fd);
// A client waiting on `listen_fd`, with Nagle's delay off (a server's
// answers are small and must not wait), or -1 if none waits. `peer` gets
// its address: "127.0.0.1:40000", "[::1]:40000".
int AcceptTcp(int listen_fd, std::string& peer);

}  // namespace pelcor::sim

#endif
