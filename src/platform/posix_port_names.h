// Which path stands for "COM1" to "COM4" on POSIX systems: the one in the
// environment variable PELCOR_COM1 to PELCOR_COM4 when it is set and not
// empty, else /dev/ttyS0 to /dev/ttyS3. The backend opens that path; the
// pelcor command names it when it explains a port. No allocation, so the
// backend may use it anywhere.
#ifndef PELCOR_PLATFORM_POSIX_PORT_NAMES_H
#define PELCOR_PLATFORM_POSIX_PORT_NAMES_H

#include <cstdlib>
#include <cstring>

namespace pelcor::os::posix {

struct PortNames {
  char variable[12];  // "PELCOR_COM1"
  char fallback[11];  // "/dev/ttyS0"
};

// The device names the library opens, each with its variable and its
// usual path, in port order.
inline constexpr PortNames kPortNames[] = {
    {"PELCOR_COM1", "/dev/ttyS0"},
    {"PELCOR_COM2", "/dev/ttyS1"},
    {"PELCOR_COM3", "/dev/ttyS2"},
    {"PELCOR_COM4", "/dev/ttyS3"},
};

// The names for port 1 to 4, as the pelcor command numbers them.
constexpr PortNames PortNamesOf(int port) { return kPortNames[port - 1]; }

// The names for the device name "COM1" to "COM4" that the library opens;
// null for any other name.
inline const PortNames* PortNamesOfDevice(const char* device) {
  if (device == nullptr) return nullptr;
  for (const PortNames& n : kPortNames) {
    // "PELCOR_COM1" ends in the device name it stands for.
    if (std::strcmp(n.variable + 7, device) == 0) return &n;
  }
  return nullptr;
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
