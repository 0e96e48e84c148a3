// What the live view of `pelcor read --watch` needs of the terminal, per
// platform: whether standard output is one, the window's size, standard
// output made to take the view's escape sequences, and Ctrl-C, termination
// and window resizes turned into calls from an ordinary thread, so that the
// view can wake its threads at once instead of looking for them.
#ifndef PELCOR_TOOLS_LIVE_LIVE_TERMINAL_H
#define PELCOR_TOOLS_LIVE_LIVE_TERMINAL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace pelcor::cli {

// Whether standard output is a terminal, where live read-outs update in
// place.
bool StdoutIsTerminal();

struct TerminalSize {
  int cols = 0;
  int rows = 0;
  bool operator==(const TerminalSize& o) const {
    return cols == o.cols && rows == o.rows;
  }
  bool operator!=(const TerminalSize& o) const { return !(*this == o); }
};

// The window of the terminal on standard output; none when it has no size.
std::optional<TerminalSize> StdoutWindow();

// Standard output taking the escape sequences that move the cursor and
// switch screens, for as long as this lives: on a POSIX terminal it does so
// anyway; a Windows console is switched to it and back.
class EscapeSequences {
 public:
  EscapeSequences();
  ~EscapeSequences();
  EscapeSequences(const EscapeSequences&) = delete;
  EscapeSequences& operator=(const EscapeSequences&) = delete;
  bool available() const { return available_; }

 private:
  bool available_ = false;
  bool changed_ = false;
  std::uint32_t saved_mode_ = 0;
};

// Ctrl-C and termination (and, when asked, resizes of the window) as calls
// of `on_event` from a thread of its own, for as long as this lives. The
// thread that makes it no longer takes those signals itself, so a call into
// the library there is never cut short by one.
class ConsoleEvents {
 public:
  enum class Event { kInterrupt, kResize };
  ConsoleEvents(bool resizes, std::function<void(Event)> on_event);
  ~ConsoleEvents();
  ConsoleEvents(const ConsoleEvents&) = delete;
  ConsoleEvents& operator=(const ConsoleEvents&) = delete;

 private:
  struct Platform;
  std::unique_ptr<Platform> platform_;
};

}  // namespace pelcor::cli

#endif
