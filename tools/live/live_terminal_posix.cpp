// The live view's terminal on POSIX systems (live_terminal.h): isatty, the
// window size from TIOCGWINSZ, and SIGINT, SIGTERM and SIGWINCH passed through
// a pipe to a thread that waits on it. A signal handler may do next to nothing,
// and writing a byte to a pipe is one of the few things it may do.
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tools/live/live_terminal.h"

namespace pelcor::cli {

namespace {

constexpr char kInterruptByte = 'i';
constexpr char kResizeByte = 'w';
constexpr char kEndByte = 'q';

// The pipe's writing end while a ConsoleEvents lives, else -1.
volatile std::sig_atomic_t signal_pipe = -1;

extern "C" void OnConsoleSignal(int sig) {
  const int saved = errno;
  const char byte = sig == SIGWINCH ? kResizeByte : kInterruptByte;
  const int fd = signal_pipe;
  if (fd >= 0) {
    // A full pipe already holds a wake-up; the byte may be dropped then.
    const ssize_t n = ::write(fd, &byte, 1);
    (void)n;
  }
  errno = saved;
}

}  // namespace

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

std::optional<TerminalSize> StdoutWindow() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 ||
      ws.ws_row == 0) {
    return std::nullopt;
  }
  return TerminalSize{ws.ws_col, ws.ws_row};
}

// A terminal takes them unless it says it is a dumb one (an editor's shell
// buffer, say).
EscapeSequences::EscapeSequences() {
  const char* term = std::getenv("TERM");
  available_ = term == nullptr || std::strcmp(term, "dumb") != 0;
}
EscapeSequences::~EscapeSequences() = default;

struct ConsoleEvents::Platform {
  int pipe_fds[2] = {-1, -1};
  sigset_t signals{};
  sigset_t saved_mask{};
  struct sigaction saved_int {
  }, saved_term{}, saved_winch{};
  bool resizes = false;
  std::thread waiter;
};

ConsoleEvents::ConsoleEvents(bool resizes, std::function<void(Event)> on_event)
    : platform_(std::make_unique<Platform>()) {
  Platform& p = *platform_;
  p.resizes = resizes;
  if (::pipe(p.pipe_fds) != 0) {
    // No pipe, no events: the watch then runs until --for ends it or the
    // signal's default action ends the process.
    p.pipe_fds[0] = p.pipe_fds[1] = -1;
    return;
  }
  for (int fd : p.pipe_fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(p.pipe_fds[1], F_SETFL, O_NONBLOCK);
  signal_pipe = p.pipe_fds[1];

  struct sigaction action {};
  action.sa_handler = OnConsoleSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &p.saved_int);
  ::sigaction(SIGTERM, &action, &p.saved_term);
  sigemptyset(&p.signals);
  sigaddset(&p.signals, SIGINT);
  sigaddset(&p.signals, SIGTERM);
  if (resizes) {
    ::sigaction(SIGWINCH, &action, &p.saved_winch);
    sigaddset(&p.signals, SIGWINCH);
  }
  // This thread, and the threads it starts from now on, leave the signals
  // to the waiter.
  ::pthread_sigmask(SIG_BLOCK, &p.signals, &p.saved_mask);
  p.waiter = std::thread([&p, on_event = std::move(on_event)] {
    ::pthread_sigmask(SIG_UNBLOCK, &p.signals, nullptr);
    for (;;) {
      char byte = 0;
      const ssize_t n = ::read(p.pipe_fds[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == kEndByte) return;
      on_event(byte == kResizeByte ? Event::kResize : Event::kInterrupt);
    }
  });
}

ConsoleEvents::~ConsoleEvents() {
  Platform& p = *platform_;
  if (p.pipe_fds[1] < 0) return;
  // The waiter ends at the end byte, after any signal that came before it.
  // (The pipe could refuse it only when full, with tens of thousands of
  // signals unread.)
  ssize_t n = -1;
  do {
    n = ::write(p.pipe_fds[1], &kEndByte, 1);
  } while (n < 0 && errno == EINTR);
  p.waiter.join();
  // The signals' own actions again; one that came since is taken now.
  ::sigaction(SIGINT, &p.saved_int, nullptr);
  ::sigaction(SIGTERM, &p.saved_term, nullptr);
  if (p.resizes) ::sigaction(SIGWINCH, &p.saved_winch, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &p.saved_mask, nullptr);
  signal_pipe = -1;
  ::close(p.pipe_fds[0]);
  ::close(p.pipe_fds[1]);
}

}  // namespace pelcor::cli
