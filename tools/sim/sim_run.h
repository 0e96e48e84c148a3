// One run of `pelcor sim`: its options, where its trace goes, and how long
// the device runs. Without a command, the trace goes to standard output (or
// --trace FILE) until Ctrl-C or --for. With one (`pelcor sim -- COMMAND`),
// the command runs pointed at the device, with the sim's standard input and
// output; the trace goes to --trace FILE or nowhere, so that it never mixes
// into the command's output, and the sim says one line on standard error
// when the command starts and one when it has ended; the device stops then,
// and the sim exits with the command's status. POSIX only.
#ifndef PELCOR_TOOLS_SIM_SIM_RUN_H
#define PELCOR_TOOLS_SIM_SIM_RUN_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/base/console.h"
#include "tools/sim/child_command.h"

namespace pelcor::cli {

struct SimOptions {
  int port = 1;
  double motion = 0;
  bool silent = false, echo = false, chatter = false, any_speed = false;
  int short_reply = -1;
  double late_ms = 0;
  std::string chatter_byte = "0x55";
  double for_s = 0;
  std::string rfc2217;               // [HOST:]PORT; empty: a pseudo-terminal
  std::string plug;                  // kPlugs; empty: the device
  std::string trace_file;            // empty: standard output, or none
  std::vector<std::string> command;  // empty: print the export lines
};

class SimRun {
 public:
  explicit SimRun(const SimOptions& o) : o_(o) {}
  ~SimRun();
  SimRun(const SimRun&) = delete;
  SimRun& operator=(const SimRun&) = delete;

  const SimOptions& options() const { return o_; }
  bool with_command() const { return !o_.command.empty(); }

  // Opens the trace; false after saying why it cannot.
  bool OpenTrace();
  std::FILE* trace() const { return trace_; }

  // Says what the sim runs (`what`) and starts the command with `set` over
  // its environment; false after saying why it did not start (status()
  // then says how the sim exits).
  bool StartCommand(const std::string& what,
                    const ChildCommand::Variables& set);
  int status() const { return child_ ? child_->status() : 0; }

  // Whether the device goes on: until Ctrl-C or --for (counted from `t0`),
  // or until the command ends.
  bool Going(Clock::time_point t0);
  // The run's last line, with what the device did (`summary`); the sim's
  // exit status.
  int Finish(const std::string& summary);

 private:
  std::string CommandText() const;

  const SimOptions& o_;
  std::FILE* trace_ = stdout;
  bool own_trace_ = false;
  std::unique_ptr<ChildCommand> child_;
};

}  // namespace pelcor::cli

#endif
