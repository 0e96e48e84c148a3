// Output, time and interrupts for every subcommand (console.h).
#include "tools/base/console.h"

#include <csignal>
#include <thread>

namespace pelcor::cli {

namespace {

// The flag is volatile sig_atomic_t so that the handler's store is seen by Interrupted().
volatile std::sig_atomic_t interrupted = 0;

// The handler only sets the flag, and nothing clears it again.
extern "C" void OnInterrupt(int) { interrupted = 1; }

}  // namespace

void Say(const std::string& text) { std::printf("%s\n", text.c_str()); }

void Complain(const std::string& text) {
  // Flushing first keeps results already written ahead of the complaint when both streams reach
  // the same terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double SecondsSince(Clock::time_point t0) { return Seconds(Clock::now() - t0); }

void SleepMs(double ms) {
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

// Interrupted() stays false for any signal that comes before this call.
void CatchInterrupts() {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
}

bool Interrupted() { return interrupted != 0; }

}  // namespace pelcor::cli
