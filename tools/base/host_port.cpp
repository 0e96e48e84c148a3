// "[HOST:]PORT" (host_port.h).
#include "tools/base/host_port.h"

namespace pelcor::cli {

std::optional<HostPort> ParseHostPort(const std::string& text,
                                      const std::string& default_host) {
  HostPort a{default_host, 0};
  std::string port = text;
  // Splitting at the last colon makes "[::1]:80" give the host "::1" once the brackets are
  // stripped.
  if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    a.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') {
      a.host = a.host.substr(1, a.host.size() - 2);
    }
    // A text like ":80" is refused rather than falling back to default_host.
    if (a.host.empty()) return std::nullopt;
  }
  // The length and digit checks come first, so stoul cannot throw or overflow. For example,
  // "65536" passes them but fails the range check.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    return std::nullopt;
  }
  a.port = static_cast<std::uint16_t>(std::stoul(port));
  return a;
}

}  // namespace pelcor::cli
