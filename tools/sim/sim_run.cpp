// One run of `pelcor sim` (sim_run.h).
#include "tools/sim/sim_run.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include "tools/base/command_line.h"

namespace pelcor::cli {

// The trace is closed only when OpenTrace opened it; while it is still the default, standard
// output, it is left open.
SimRun::~SimRun() {
  if (own_trace_) std::fclose(trace_);
}

bool SimRun::OpenTrace() {
  // The trace goes to --trace FILE when one is given. With a command and no --trace it goes to
  // /dev/null, so it never mixes into the command's output. Otherwise the pointer is null and the
  // trace stays on standard output.
  const char* file = !o_.trace_file.empty() ? o_.trace_file.c_str()
                     : with_command()       ? "/dev/null"
                                            : nullptr;
  if (file == nullptr) return true;
  trace_ = std::fopen(file, "w");
  if (trace_ == nullptr) {
    Complain("pelcor sim: cannot write the trace to " + std::string(file) +
             ": " + std::strerror(errno));
    // A failed fopen leaves trace_ null, so it is put back to standard output: trace() then still
    // gives a usable stream.
    trace_ = stdout;
    return false;
  }
  own_trace_ = true;
  // Line by line, for a `tail -f` of it.
  std::setvbuf(trace_, nullptr, _IOLBF, 0);
  return true;
}

// Joins the words with single spaces, for the start and end lines on standard error. A text of 70
// characters becomes its first 57 plus "...", 60 in all, then backquoted.
std::string SimRun::CommandText() const {
  std::string text;
  for (const std::string& word : o_.command) {
    text += (text.empty() ? "" : " ") + word;
  }
  // On one line, whatever the words hold.
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return "`" + text + "`";
}

bool SimRun::StartCommand(const std::string& what,
                          const ChildCommand::Variables& set) {
  const std::string trace = o_.trace_file.empty()
                                ? "no trace (--trace FILE keeps one)"
                                : "its trace goes to " + o_.trace_file;
  child_ = std::make_unique<ChildCommand>(o_.command, set, [&] {
    std::fprintf(stderr, "pelcor sim: %s, as COM%d for %s; %s.\n", what.c_str(),
                 o_.port, CommandText().c_str(), trace.c_str());
    std::fflush(stderr);
  });
  // start_error() holds an errno value, 0 when the command started; ENOENT also gets a hint about
  // the name and PATH.
  if (const int e = child_->start_error(); e != 0) {
    std::fprintf(stderr, "pelcor sim: cannot run %s: %s%s; the device stops.\n",
                 CommandText().c_str(), std::strerror(e),
                 e == ENOENT ? " (not found: check its name and PATH)" : "");
    return false;
  }
  return true;
}

// With a command, only its end stops the device: Ctrl-C and --for are not checked. Without one, a
// --for of 0 or less sets no time limit.
bool SimRun::Going(Clock::time_point t0) {
  if (child_) return !child_->Ended();
  return !Interrupted() && (o_.for_s <= 0 || SecondsSince(t0) < o_.for_s);
}

// Without a command the sim exits with kExitOk. With one, it returns the command's status(); a
// signal only changes the wording of the last line.
int SimRun::Finish(const std::string& summary) {
  if (!child_) {
    std::printf("pelcor sim: stopped after %s.\n", summary.c_str());
    return kExitOk;
  }
  const int status = child_->status();
  std::string how = "exited with status " + std::to_string(status);
  if (const int signal = child_->signal(); signal != 0) {
    how = "was killed by signal " + std::to_string(signal) + " (" +
          strsignal(signal) + "): status " + std::to_string(status);
  }
  std::fprintf(stderr, "pelcor sim: %s %s; stopped after %s.\n",
               CommandText().c_str(), how.c_str(), summary.c_str());
  return status;
}

}  // namespace pelcor::cli
