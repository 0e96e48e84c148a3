// A device subcommand's session: its port options, and the port opened at
// the device's speed with a ping first, then closed (session.h); not a port
// that another program holds, unless --force.
#include "tools/device/session.h"

#include "pelcor.h"
#include "tools/base/command_line.h"
#include "tools/base/console.h"
#include "tools/device/result_text.h"
#include "tools/ports/port_hints.h"
#include "tools/ports/port_holders.h"

namespace pelcor::cli {

void AddPortOptions(CLI::App* sub, PortOptions& o, bool ping_check) {
  sub->add_option("-p,--port", o.port, "the port, 1 to 4 for COM1 to COM4")
      ->check(CLI::Range(1, 4))
      ->capture_default_str();
  // The speed stays text and is only checked here as a positive number. Whether it is one of the
  // device's speeds is checked in OnDevice, which returns kExitUsage if not.
  sub->add_option("--speed", o.speed,
                  "the speed the device runs at now, in bit/s (after an "
                  "earlier `pelcor baud`); one of " +
                      std::to_string(kSlowestSpeed) + " to " +
                      std::to_string(kFastestSpeed))
      ->check(NumberIn(1, INT32_MAX))
      ->type_name("BAUD")
      ->capture_default_str();
  // ping passes false, since its work is itself the Ping.
  if (ping_check) {
    sub->add_flag("--no-ping", o.no_ping,
                  "skip the check that the device answers (Ping) before the "
                  "command (`read` still pings after the read: a count the "
                  "device did not send is never shown)");
  }
  AddForceOption(sub, o.force);
}

void AddForceOption(CLI::App* sub, bool& force) {
  sub->add_flag("--force", force,
                "open the port even when another program holds it open (a "
                "shell's terminal, a program on the port), whose input the "
                "command's bytes then become; without it, such a port is "
                "refused (exit status 3)");
}

std::string HeldPortRefusal(int port, const std::string& held) {
  // The variable is named with this port's number, e.g. PELCOR_COM2 for port 2.
  return ComName(port) + ": " + held +
         ": it is another program's terminal or port, and the command would "
         "write into it. Close that program, point PELCOR_COM" +
         std::to_string(port) + " at another port, or give --force.";
}

std::string NoAnswer(int port, std::int32_t speed) {
  return Fmt(
      "no answer from the device on %s (Ping(%d) = 0). Check that it is "
      "powered and cabled to %s, and that it runs at %d bit/s: if an "
      "earlier `pelcor baud` changed its speed, `pelcor scan --port %d` "
      "finds it in a moment; give it with --speed.",
      ComName(port).c_str(), port, PortPlace(port).c_str(),
      static_cast<int>(speed), port);
}

int OnDevice(const PortOptions& o, const std::function<int()>& work) {
  const int port = o.port;
  const std::int32_t speed = ToInt32Bits(o.speed);
  // The speed is checked before the port is touched, so a bad --speed opens nothing.
  if (!IsDeviceSpeed(speed)) {
    Complain(Fmt("--speed %s: the device runs at %s bit/s", o.speed.c_str(),
                 DeviceSpeedsText().c_str()));
    return kExitUsage;
  }
  // Holders are checked before InitComm, so without --force nothing is opened or written on a port
  // another program has open.
  if (!o.force) {
    if (const std::string held = OtherHolders(port); !held.empty()) {
      Complain(HeldPortRefusal(port, held));
      return kExitPort;
    }
  }
  const std::int32_t opened = InitComm(port);
  if (opened != 0) {
    Complain(ExplainInitComm(port, opened));
    // Result 8 means the port did open, so it is closed again; after result 1 nothing was opened.
    if (opened == 8) CloseComm(port);
    return kExitPort;
  }
  // InitComm opens at kOpeningSpeed, so the PC side is moved only when the device runs at another
  // speed. The device's own speed is not changed.
  if (speed != kOpeningSpeed) ChangeLocalBaudRate(port, speed);
  int status = kExitOk;
  // The work runs only when the device answered, or with --no-ping. Either way, the port is closed
  // below before the status is returned.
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
