// The command that `pelcor sim -- COMMAND` runs (child_command.h).
#include "tools/sim/child_command.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace pelcor::cli {

namespace {

// The command's process, for the signal handler, and a signal that came
// before it was known. Either the handler sees the process, or the start
// sees the signal (or both: the command then gets it twice).
std::atomic<pid_t> child_pid{0};
std::atomic<int> early_signal{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

extern "C" void PassOn(int signal) {
  early_signal = signal;
  if (const pid_t pid = child_pid; pid > 0) ::kill(pid, signal);
}

constexpr int kFromTerminal[] = {SIGINT, SIGQUIT};
constexpr int kPassedOn[] = {SIGTERM, SIGHUP};

}  // namespace

ChildCommand::ChildCommand(const std::vector<std::string>& argv,
                           const Variables& set,
                           const std::function<void()>& announce) {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : kFromTerminal) sigaddset(&defaults, s);
  for (int s : kPassedOn) sigaddset(&defaults, s);
  for (int s : kFromTerminal) ::signal(s, SIG_IGN);
  for (int s : kPassedOn) ::signal(s, PassOn);
  announce();

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : set) {
      replaced = replaced || entry.rfind(name + "=", 0) == 0;
    }
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = argv;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);

  // The command starts with the signals as a program expects them, whatever
  // this process does with them.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  error_ = ::posix_spawnp(&pid_, args[0], nullptr, &attributes, args.data(),
                          envp.data());
  ::posix_spawnattr_destroy(&attributes);
  if (error_ != 0) {
    pid_ = -1;
    status_ = error_ == ENOENT ? 127 : 126;
  } else {
    child_pid = pid_;
    if (const int s = early_signal; s != 0) ::kill(pid_, s);
  }
}

ChildCommand::~ChildCommand() {
  if (pid_ > 0 && !Ended()) {
    ::kill(pid_, SIGTERM);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
}

bool ChildCommand::Ended() {
  if (pid_ <= 0) return true;
  if (status_ >= 0) return true;
  int raw = 0;
  const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
  if (done == 0 || (done < 0 && errno == EINTR)) return false;
  if (done < 0) {  // not this process's child any more: nothing to wait for
    status_ = 1;
    return true;
  }
  signal_ = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  status_ = signal_ != 0 ? 128 + signal_ : WEXITSTATUS(raw);
  child_pid = 0;
  return true;
}

}  // namespace pelcor::cli
