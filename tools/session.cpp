// A device subcommand's session: its port options, and the port opened at
// the device's speed with a ping first, then closed (cli.h).
#include "cli.h"
#include "pelcor.h"

namespace pelcor::cli {

// --speed is kept as text and only checked here to be a positive 32-bit number. OnDevice then
// checks it against the device's speeds. --no-ping exists only for subcommands that ask for the
// ping check.
void AddPortOptions(CLI::App* sub, PortOptions& o, bool ping_check) {
  sub->add_option("-p,--port", o.port, "the port, 1 to 4 for COM1 to COM4")
      ->check(CLI::Range(1, 4))
      ->capture_default_str();
  sub->add_option("--speed", o.speed,
                  "the speed the device runs at now, in bit/s (after an "
                  "earlier `pelcor baud`); one of 1200 to 115200")
      ->check(NumberIn(1, INT32_MAX))
      ->type_name("BAUD")
      ->capture_default_str();
  if (ping_check) {
    sub->add_flag("--no-ping", o.no_ping,
                  "skip the check that the device answers (Ping) before the "
                  "command");
  }
}

std::string NoAnswer(int port, std::int32_t speed) {
  return Fmt(
      "no answer from the device on %s (Ping(%d) = 0). Check that it is "
      "powered and cabled to %s, and that it runs at %d bit/s (if an "
      "earlier `pelcor baud` changed its speed, give --speed).",
      Com(port).c_str(), port, PortPlace(port).c_str(),
      static_cast<int>(speed));
}

// A bad speed is refused before the port is opened. From InitComm's success on, every path ends at
// CloseComm, whatever work returns. work does not run when the ping fails.
int OnDevice(const PortOptions& o, const std::function<int()>& work) {
  const int port = o.port;
  const std::int32_t speed = ToInt32Bits(o.speed);
  if (!IsDeviceSpeed(speed)) {
    Complain(Fmt("--speed %s: the device runs at %s bit/s", o.speed.c_str(),
                 kSpeeds));
    return kExitUsage;
  }
  const std::int32_t opened = InitComm(port);
  if (opened != 0) {
    Complain(ExplainInitComm(port, opened));
    if (opened == 8) CloseComm(port);
    return kExitPort;
  }
  // InitComm opens at kOpeningSpeed, so only a different speed needs the local change.
  if (speed != kOpeningSpeed) ChangeLocalBaudRate(port, speed);
  int status = kExitOk;
  if (!o.no_ping && Ping(port) != 1) {
    Complain(NoAnswer(port, speed));
    status = kExitDevice;
  } else {
    status = work();
  }
  CloseComm(port);
  return status;
}

}  // namespace pelcor::cli
