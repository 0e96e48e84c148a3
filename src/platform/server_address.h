// Where a network port's server is: "rfc2217://host:port" for a serial
// device server that speaks RFC 2217, "tcp://host:port" for a raw TCP
// bridge. The host is a name, an IPv4 address, or an IPv6 one in brackets
// ("rfc2217://[::1]:2217"); the port is decimal. No allocation and no
// system call: the dispatch asks it of every path it opens.
#ifndef PELCOR_PLATFORM_SERVER_ADDRESS_H
#define PELCOR_PLATFORM_SERVER_ADDRESS_H

namespace pelcor::os::net {

struct ServerAddress {
  bool rfc2217;    // else a raw bridge
  char host[256];  // as getaddrinfo takes it, brackets removed
  char port[6];    // "1" to "65535"
};

// Whether `path` names a server rather than a local device (it may still
// be malformed: ParseServerAddress says).
bool NamesServer(const char* path);

// Fills `out` from `path`; false when the path is not a well-formed server
// address (no host, no port, a port that is not a number from 1 to 65535,
// or a host too long).
bool ParseServerAddress(const char* path, ServerAddress* out);

}  // namespace pelcor::os::net

#endif
