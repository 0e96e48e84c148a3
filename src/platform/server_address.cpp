// Server addresses of network ports (server_address.h).
#include "platform/server_address.h"

#include <cstddef>
#include <cstring>

namespace pelcor::os::net {

namespace {

constexpr char kRfc2217Scheme[] = "rfc2217://";
constexpr char kTcpScheme[] = "tcp://";

// Compares only as many characters as the prefix has, so a shorter text differs at its terminator
// and gives false.
bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A port number: one to five decimal digits, from 1 to 65535.
bool IsPortNumber(const char* text) {
  long value = 0;
  std::size_t digits = 0;
  // Five digits at most: "123456" is rejected at its sixth character, "65536" at the range check;
  // an empty port leaves value 0 and fails.
  for (const char* c = text; *c != '\0'; ++c, ++digits) {
    if (*c < '0' || *c > '9' || digits == 5) return false;
    value = value * 10 + (*c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

bool NamesServer(const char* path) {
  return path != nullptr &&
         (StartsWith(path, kRfc2217Scheme) || StartsWith(path, kTcpScheme));
}

bool ParseServerAddress(const char* path, ServerAddress* out) {
  if (!NamesServer(path)) return false;
  // Written before any check below, so a false result may leave `rfc2217` set.
  out->rfc2217 = StartsWith(path, kRfc2217Scheme);
  const char* rest =
      path + std::strlen(out->rfc2217 ? kRfc2217Scheme : kTcpScheme);
  const char* host = rest;
  const char* host_end;
  const char* colon;
  if (*rest == '[') {
    host = rest + 1;
    host_end = std::strchr(host, ']');
    // The closing bracket must be followed at once by the port's colon; "[::1]x:80" fails.
    if (host_end == nullptr || host_end[1] != ':') return false;
    colon = host_end + 1;
  } else {
    colon = std::strrchr(rest, ':');
    if (colon == nullptr) return false;
    host_end = colon;
  }
  const std::size_t host_size = static_cast<std::size_t>(host_end - host);
  // Leaves room for the terminator: at most 255 characters.
  if (host_size == 0 || host_size >= sizeof out->host) return false;
  if (!IsPortNumber(colon + 1)) return false;
  std::memcpy(out->host, host, host_size);
  out->host[host_size] = '\0';
  // IsPortNumber allowed at most five digits, which with the terminator fill port's six bytes.
  std::strcpy(out->port, colon + 1);
  return true;
}

}  // namespace pelcor::os::net
