// Which path stands for "COM1" to "COM4" on POSIX systems: the one in the
// environment variable PELCOR_COM1 to PELCOR_COM4 when it is set and not
// empty, else /dev/ttyS0 to /dev/ttyS3. The backend opens that path; the
// pelcor command names it when it explains a port. No allocation, so the
// backend may use it anywhere.
#ifndef PELCOR_PLATFORM_POSIX_PORT_NAMES_H
#define PELCOR_PLATFORM_POSIX_PORT_NAMES_H

#include <cstdlib>

namespace pelcor::os::posix {

struct PortNames {
  char variable[12];  // "PELCOR_COM1"
  char fallback[11];  // "/dev/ttyS0"
};

// The names for port 1 to 4.
constexpr PortNames PortNamesOf(int port) {
  PortNames n{"PELCOR_COM0", "/dev/ttyS0"};
  n.variable[10] = static_cast<char>('0' + port);
  n.fallback[9] = static_cast<char>('0' + port - 1);
  return n;
}

// The path set in the variable, or nullptr when it is unset or empty.
inline const char* PortPathFromVariable(const PortNames& n) {
  const char* path = std::getenv(n.variable);
  return path != nullptr && *path != '\0' ? path : nullptr;
}

// The path itself; it may point into `n`, which must outlive it.
inline const char* PortPath(const PortNames& n) {
  const char* path = PortPathFromVariable(n);
  return path != nullptr ? path : n.fallback;
}

}  // namespace pelcor::os::posix

#endif
