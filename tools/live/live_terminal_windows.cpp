// The live view's terminal on Windows (live_terminal.h): whether standard
// output is a terminal, the console window's size, the console's
// virtual-terminal mode for the escape sequences, Ctrl-C and Ctrl-Break through
// a console control handler (which Windows calls on a thread of its own), and
// resizes noticed by a thread that looks at the window's size four times a
// second, as a console tells of them only to a program that reads its input.
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <thread>

#include "tools/live/live_terminal.h"

namespace pelcor::cli {

namespace {

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

constexpr DWORD kResizeLookMs = 250;

// The handler of the ConsoleEvents that lives, if any.
std::function<void(ConsoleEvents::Event)>* current_handler = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  if (current_handler != nullptr) {
    (*current_handler)(ConsoleEvents::Event::kInterrupt);
  }
  return TRUE;
}

}  // namespace

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

std::optional<TerminalSize> StdoutWindow() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
    return std::nullopt;
  }
  return TerminalSize{info.srWindow.Right - info.srWindow.Left + 1,
                      info.srWindow.Bottom - info.srWindow.Top + 1};
}

EscapeSequences::EscapeSequences() {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(out, &mode)) return;
  saved_mode_ = mode;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) {
    available_ = true;
    return;
  }
  // Consoles before Windows 10 refuse the mode: no view there.
  available_ = SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  changed_ = available_;
}

EscapeSequences::~EscapeSequences() {
  if (changed_) SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), saved_mode_);
}

struct ConsoleEvents::Platform {
  std::function<void(Event)> on_event;
  HANDLE stop = nullptr;
  std::thread looker;
};

ConsoleEvents::ConsoleEvents(bool resizes, std::function<void(Event)> on_event)
    : platform_(std::make_unique<Platform>()) {
  Platform& p = *platform_;
  p.on_event = std::move(on_event);
  current_handler = &p.on_event;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  if (!resizes) return;
  p.stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (p.stop == nullptr) return;
  p.looker = std::thread([&p] {
    std::optional<TerminalSize> last = StdoutWindow();
    while (WaitForSingleObject(p.stop, kResizeLookMs) == WAIT_TIMEOUT) {
      const std::optional<TerminalSize> now = StdoutWindow();
      if (now != last) p.on_event(Event::kResize);
      last = now;
    }
  });
}

ConsoleEvents::~ConsoleEvents() {
  Platform& p = *platform_;
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  current_handler = nullptr;
  if (p.stop != nullptr) {
    SetEvent(p.stop);
    if (p.looker.joinable()) p.looker.join();
    CloseHandle(p.stop);
  }
}

}  // namespace pelcor::cli
