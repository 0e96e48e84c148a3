// `pelcor doctor`: why a port does not work, one check a line. The
// platform's checks come first (doctor_checks.h); then the library opens
// the port as any host would, and a ping at the given speed tells whether
// the device answers. When it does not, a scan of the port looks for it at
// the device's other speeds. A port that another program holds open is
// neither opened nor scanned unless --force: the bytes would be its input.
#include <cstdio>

#include "pelcor.h"
#include "tools/base/command_line.h"
#include "tools/base/console.h"
#include "tools/device/device_values.h"
#include "tools/device/result_text.h"
#include "tools/doctor/doctor_checks.h"
#include "tools/ports/port_hints.h"
#include "tools/subcommands.h"

namespace pelcor::cli {

namespace {

const char* MarkText(Mark mark) {
  switch (mark) {
    case Mark::kOk:
      return "ok";
    case Mark::kProblem:
      return "!!";
    case Mark::kNotApplicable:
      return "--";
  }
  return "??";
}

int Doctor(const DoctorOptions& o) {
  const int port = o.port.port;
  const std::int32_t speed = ToInt32Bits(o.port.speed);
  if (!IsDeviceSpeed(speed)) {
    Complain(Fmt("--speed %s: the device runs at %s bit/s",
                 o.port.speed.c_str(), DeviceSpeedsText().c_str()));
    return kExitUsage;
  }
  const std::unique_ptr<PortChecks> checks = PortChecksFor(o);
  checks->BeforeOpening();
  if (checks->HeldElsewhere() && !o.port.force) {
    Report(Mark::kProblem,
           Fmt("%s not opened, pinged or scanned: the bytes would land in "
               "the other program's terminal or port (above). Close that "
               "program, point PELCOR_COM%d at another port, or give --force",
               ComName(port).c_str(), port));
    return kExitPort;
  }

  const std::int32_t opened = InitComm(port);
  if (opened != 0) {
    Report(Mark::kProblem, ExplainInitComm(port, opened));
    if (opened == 8) CloseComm(port);
    return kExitPort;
  }
  Report(Mark::kOk, Fmt("InitComm(%d) = 0: %s opened and set up (%s)", port,
                        ComName(port).c_str(), OpeningSettings().c_str()));
  checks->WhileOpen();

  if (speed != kOpeningSpeed) ChangeLocalBaudRate(port, speed);
  const std::int32_t answer = Ping(port);
  CloseComm(port);
  if (answer == 1) {
    Report(Mark::kOk,
           Fmt("Ping(%d) = 1: the device on %s answers at %d bit/s", port,
               ComName(port).c_str(), static_cast<int>(speed)));
    return kExitOk;
  }
  Report(Mark::kProblem,
         Fmt("Ping(%d) = %d: no answer at %d bit/s; looking for the device "
             "at each of its eight speeds:",
             port, static_cast<int>(answer), static_cast<int>(speed)));
  std::fflush(stdout);
  const int found = ScanPorts(port, true);  // held or not, checked above
  if (found == kExitDevice) {
    Report(Mark::kProblem,
           Fmt("no answer at any speed: check that the device is powered, "
               "that its cable goes to %s, and that no other program talks "
               "on that port",
               PortPlace(port).c_str()));
  }
  return found;
}

}  // namespace

void Report(Mark mark, const std::string& text) {
  std::printf("%s  %s\n", MarkText(mark), text.c_str());
  std::fflush(stdout);
}

void AddDoctorCommand(CLI::App& app, int& exit_code) {
  static DoctorOptions o;
  CLI::App* doctor = app.add_subcommand(
      "doctor",
      "check why a port does not work, one line a check, and what to do");
  doctor->footer(
      "Each line starts with ok (fine), !! (a problem, with what to do) or "
      "-- (does not apply). The checks: where the port is and whether it "
      "exists, whether you may open it, whether another program holds it, "
      "its driver and (FTDI adapters) latency timer, on Windows the clock "
      "tick that timeouts end on; then InitComm and a "
      "Ping at --speed. When the ping gets no answer, the port is scanned "
      "at each of the device's eight speeds as `pelcor scan --port N` "
      "does. A port that another program holds open (a shell's terminal, a "
      "program on the port) is neither opened nor scanned unless --force."
      "\nExit status: 0 the device answered (at --speed, or at the "
      "speed the scan found), 1 no answer at any speed, 2 a bad command line, "
      "3 "
      "the port would not open or another program holds it.");
  AddPortOptions(doctor, o.port, false);
  AddPlatformDoctorOptions(doctor, o);
  doctor->callback([&exit_code] { exit_code = Doctor(o); });
}

}  // namespace pelcor::cli
