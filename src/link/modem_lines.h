// The device's modem lines as the port reports them: the compare output on
// CTS.
#ifndef PELCOR_LINK_MODEM_LINES_H
#define PELCOR_LINK_MODEM_LINES_H

#include <cstdint>

namespace pelcor::link {

// What the port said of CTS: whether it could say (when not, the system's
// error code, whatever it is, 0 included), and whether CTS is on.
struct CtsReading {
  bool read;
  bool on;
  std::uint32_t error;
};

// The port must be open (PortIsOpen).
CtsReading ReadCts(std::int32_t port);

}  // namespace pelcor::link

#endif
