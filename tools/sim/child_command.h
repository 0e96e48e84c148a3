// The command that `pelcor sim -- COMMAND` runs beside the simulated device:
// started with the variables that point it at the device, with the sim's
// standard input and output, and waited for as a shell waits for it. POSIX
// only.
#ifndef PELCOR_TOOLS_SIM_CHILD_COMMAND_H
#define PELCOR_TOOLS_SIM_CHILD_COMMAND_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pelcor::cli {

class ChildCommand {
 public:
  using Variables = std::vector<std::pair<std::string, std::string>>;

  // Calls `announce`, then starts `argv` (argv[0] looked for in PATH) with
  // this process's environment and `set` over it. From `announce` on, this
  // process lets the terminal's Ctrl-C and Ctrl-\ go to the command alone
  // (it ends or not as it pleases; a shell does not) and passes on a SIGTERM
  // or SIGHUP sent to this process, also one that came before the command
  // had started.
  ChildCommand(const std::vector<std::string>& argv, const Variables& set,
               const std::function<void()>& announce);
  ~ChildCommand();
  ChildCommand(const ChildCommand&) = delete;
  ChildCommand& operator=(const ChildCommand&) = delete;

  // 0 when it started; else the system's error (then status() is 127 when
  // it was not found, 126 when it could not be run, as in a shell).
  int start_error() const { return error_; }
  // Whether it has ended, looking without waiting.
  bool Ended();
  // Its exit status, as a shell gives it: 128 + the signal's number when a
  // signal killed it. Only once it has ended.
  int status() const { return status_; }
  // The signal that killed it, or 0.
  int signal() const { return signal_; }

 private:
  pid_t pid_ = -1;
  int error_ = 0;
  int status_ = -1;
  int signal_ = 0;
};

}  // namespace pelcor::cli

#endif
