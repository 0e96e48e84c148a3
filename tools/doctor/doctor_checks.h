// `pelcor doctor`: how its checks are reported, and the checks that differ
// per platform (doctor_posix.cpp, doctor_windows.cpp). The flow that is the
// same everywhere (InitComm, Ping, the scan) is in doctor.cpp.
#ifndef PELCOR_TOOLS_DOCTOR_DOCTOR_CHECKS_H
#define PELCOR_TOOLS_DOCTOR_DOCTOR_CHECKS_H

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "tools/device/session.h"

namespace pelcor::cli {

// How a check's line starts: "ok" fine, "!!" a problem (the line says what
// to do), "--" the check does not apply here.
enum class Mark { kOk, kProblem, kNotApplicable };
// One check's line on standard output.
void Report(Mark mark, const std::string& text);

struct DoctorOptions {
  PortOptions port;
  // Linux: the sysfs tree the driver is read from.
  std::string sysfs = "/sys";
};

// The platform's checks of one port, each reporting one line.
class PortChecks {
 public:
  virtual ~PortChecks() = default;
  // Before the library opens the port: where it is, whether it is there and
  // may be opened, who else holds it, what drives it.
  virtual void BeforeOpening() = 0;
  // While the library holds the port open (after InitComm, before
  // CloseComm): what its opening changed.
  virtual void WhileOpen() = 0;
  // Whether BeforeOpening found another program holding the port open, in
  // whose terminal or port the library's bytes would land.
  virtual bool HeldElsewhere() const { return false; }
};

// Options of the platform's own (Linux: --sysfs).
void AddPlatformDoctorOptions(CLI::App* doctor, DoctorOptions& o);
std::unique_ptr<PortChecks> PortChecksFor(const DoctorOptions& o);

}  // namespace pelcor::cli

#endif
