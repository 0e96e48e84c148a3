// What a serial device server named as a port's path says when asked the
// way the library asks it: whether the address is well formed, whether a
// connection comes, whether the server agrees to RFC 2217, how soon it
// answers a command, and whether it reports the modem lines. `pelcor
// doctor` reports each step, and the port hints explain a port that would
// not open with it. The probe holds the connection only while it runs.
#ifndef PELCOR_TOOLS_PORTS_SERVER_PROBE_H
#define PELCOR_TOOLS_PORTS_SERVER_PROBE_H

#include <cstdint>
#include <string>

namespace pelcor::cli {

struct ServerProbe {
  bool well_formed = false;
  bool rfc2217 = false;  // else a raw TCP bridge
  std::string host, port;
  int connect_error = 0;  // errno of the connection, 0 when it came
  double connect_ms = 0;
  // RFC 2217 only, after a connection:
  bool agreed = false;   // the server said DO COM-PORT-OPTION
  bool refused = false;  // ... or DONT
  double agree_ms = 0;
  bool answered = false;  // the speed asked for came back
  double answer_ms = 0;   // from the command to its answer
  std::uint32_t speed = 0;
  bool modem_reported = false;
  std::uint8_t modem_state = 0;
};

// Whether `path` names a server (rfc2217:// or tcp://).
bool NamesServer(const std::string& path);
ServerProbe ProbeServer(const std::string& path);
// Why the library could not open a port on that server, in one sentence
// that says what to do; empty when the probe found nothing wrong up to the
// answer to a speed.
std::string ServerProblem(const ServerProbe& p);

}  // namespace pelcor::cli

#endif
