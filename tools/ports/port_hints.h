// The ports COM1 to COM4 as a person meets them: the name, and, per
// platform (posix_ports.cpp, windows_ports.cpp), where the library finds a
// port, why it would not open or set up, and what an error code of the
// operating system says.
#ifndef PELCOR_TOOLS_PORTS_PORT_HINTS_H
#define PELCOR_TOOLS_PORTS_PORT_HINTS_H

#include <cstdint>
#include <optional>
#include <string>

namespace pelcor::cli {

// "COM1" for 1: the name the library's users give the port.
inline std::string ComName(int port) { return "COM" + std::to_string(port); }

// Where the library finds COMn, e.g. "/dev/ttyS0" or "/dev/pts/3 (from
// PELCOR_COM1)".
std::string PortPlace(int port);
// Whether COMn is a raw TCP bridge (tcp://), whose line keeps one speed:
// the library takes no other there.
bool IsRawBridge(int port);
// Why COMn would not open, found out by trying it the same way; and why it
// opened but would not take the line settings.
std::string WhyNotOpened(int port);
std::string WhyNotSetUp(int port);
// The operating system's words for an error code that the library passed on.
std::string OsErrorText(std::int32_t code);
// When an error code that the library passed on says that COMn's line has
// hung up (an adapter unplugged, the far end of a pseudo-terminal closed, a
// server gone): what went away, and what most likely made it go. None for
// any other code.
struct HangUp {
  std::string what;  // e.g. "/dev/pts/4 hung up"
  std::string why;   // e.g. "the adapter was unplugged, or ..."
};
std::optional<HangUp> HungUp(int port, std::int32_t code);
// A hint for a port that has no modem status (e.g. a pseudo-terminal); may be
// empty.
std::string NoModemStatusHint(int port);

}  // namespace pelcor::cli

#endif
