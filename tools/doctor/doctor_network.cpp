// `pelcor doctor` for a port whose path names a serial device server: the
// address, the connection, the server's agreement to RFC 2217, how soon it
// answers a command against the windows the library waits for the device's
// replies, and whether it reports the modem lines that carry the compare
// output. The common flow (InitComm, Ping, the scan) follows as for any
// port.
#include "tools/doctor/doctor_network.h"

#include "base/line_facts.h"
#include "tools/base/console.h"
#include "tools/doctor/doctor_checks.h"
#include "tools/ports/port_hints.h"
#include "tools/ports/server_probe.h"

namespace pelcor::cli {

namespace {

// The library's wait for a one-byte reply. The server's answer time is judged against it, because
// the device's replies travel the same route.
constexpr int kReplyWindowMs = PELCOR_ONE_BYTE_REPLY_MS;

// Every check runs in BeforeOpening from a single ProbeServer result. WhileOpen has nothing to
// look at for a server.
class NetworkChecks : public PortChecks {
 public:
  NetworkChecks(int port, std::string path)
      : port_(port), path_(std::move(path)) {}

  void BeforeOpening() override {
    // The fields of the probe are reported in order, and each failure returns, so a line appears
    // only when the steps before it worked.
    const ServerProbe p = ProbeServer(path_);
    if (!p.well_formed) {
      Report(Mark::kProblem, ComName(port_) + " is " + PortPlace(port_) + ": " +
                                 ServerProblem(p));
      return;
    }
    Report(Mark::kOk,
           ComName(port_) + " is " + PortPlace(port_) + ": a " +
               (p.rfc2217 ? "serial device server spoken to over RFC 2217"
                          : "raw TCP bridge, which carries the bytes alone") +
               ", at " + p.host + " port " + p.port);
    if (p.connect_error != 0) {
      Report(Mark::kProblem, ServerProblem(p));
      return;
    }
    Report(Mark::kOk, Fmt("connected to %s port %s in %.1f ms", p.host.c_str(),
                          p.port.c_str(), p.connect_ms));
    // A raw bridge has no RFC 2217 negotiation to report, so its limits get a not-applicable line
    // and the checks stop here.
    if (!p.rfc2217) {
      Report(Mark::kNotApplicable,
             "a raw bridge cannot change the line's speed (only " +
                 std::to_string(PELCOR_OPENING_SPEED) +
                 " bit/s is taken, so ChangeBaud fails) and carries no "
                 "modem lines (PassedCompare fails); a server that speaks "
                 "RFC 2217 (ser2net's telnet(rfc2217) accepter) does both");
      return;
    }
    ReportNegotiation(p);
  }

  void WhileOpen() override {}

 private:
  // Called only for servers that speak RFC 2217, after a successful connection.
  void ReportNegotiation(const ServerProbe& p) const {
    if (!p.agreed) {
      Report(Mark::kProblem, ServerProblem(p));
      return;
    }
    Report(Mark::kOk,
           Fmt("the server agreed to RFC 2217 in %.1f ms", p.agree_ms));
    // An unanswered command is reported as a problem, and the modem-line check below still runs.
    if (!p.answered) {
      Report(Mark::kProblem, ServerProblem(p) + ", so InitComm will fail");
    } else if (p.answer_ms >= kReplyWindowMs / 2.0) {
      Report(Mark::kProblem,
             Fmt("the server answers a command in %.1f ms: the device's "
                 "replies, which come the same way, will often miss the "
                 "library's %d ms window. Use a nearer server or a faster "
                 "network",
                 p.answer_ms, kReplyWindowMs));
    } else {
      Report(Mark::kOk,
             Fmt("the server answers a command in %.1f ms, well within the "
                 "library's %d ms window for the device's replies",
                 p.answer_ms, kReplyWindowMs));
    }
    if (p.modem_reported) {
      Report(Mark::kOk,
             std::string("the server reports the modem lines: CTS (the "
                         "compare output) is ") +
                 ((p.modem_state & 0x10) != 0 ? "on" : "off"));
    } else {
      Report(Mark::kProblem,
             "the server did not report the modem lines within 1 s, so "
             "PassedCompare and watch-compare cannot work through it");
    }
  }

  int port_;
  std::string path_;
};

}  // namespace

// Gives back a NetworkChecks that keeps the port number for ComName/PortPlace and the path for
// probing.
std::unique_ptr<PortChecks> NetworkPortChecks(int port,
                                              const std::string& path) {
  return std::make_unique<NetworkChecks>(port, path);
}

}  // namespace pelcor::cli
