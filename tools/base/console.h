// What every subcommand of the pelcor command uses to speak and to wait:
// results to standard output and complaints to standard error, the clock
// that loops and traces run on, and Ctrl-C and termination ending loops
// cleanly.
#ifndef PELCOR_TOOLS_BASE_CONSOLE_H
#define PELCOR_TOOLS_BASE_CONSOLE_H

#include <chrono>
#include <cstdio>
#include <string>

namespace pelcor::cli {

// A result to standard output; a complaint to standard error, after what
// standard output holds so far.
void Say(const std::string& text);
void Complain(const std::string& text);
template <typename... Args>
std::string Fmt(const char* format, Args... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d);
double SecondsSince(Clock::time_point t0);
void SleepMs(double ms);

// Ctrl-C and termination end loops cleanly: after CatchInterrupts(),
// Interrupted() turns true at the first SIGINT or SIGTERM.
void CatchInterrupts();
bool Interrupted();

}  // namespace pelcor::cli

#endif
