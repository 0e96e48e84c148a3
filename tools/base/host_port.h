// "[HOST:]PORT" as the command's servers take it (`sim --rfc2217`,
// `serve --modbus`, `serve --mqtt`): the host, when given (an IPv6 address
// in brackets), and the port.
#ifndef PELCOR_TOOLS_BASE_HOST_PORT_H
#define PELCOR_TOOLS_BASE_HOST_PORT_H

#include <cstdint>
#include <optional>
#include <string>

namespace pelcor::cli {

struct HostPort {
  std::string host;  // `default_host` when the text names none
  std::uint16_t port = 0;
};

// Null for a text that is not "[HOST:]PORT" with a port of 0 to 65535.
std::optional<HostPort> ParseHostPort(const std::string& text,
                                      const std::string& default_host);

}  // namespace pelcor::cli

#endif
