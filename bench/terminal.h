// What the machine adds below any library: the simulated device's answer on
// the bare terminal, and how late a 12 ms wait on a quiet line wakes, so that
// the table can tell a party's own share of its overhead from the machine's.
// Taken in each round, beside the parties.
#ifndef PELCOR_BENCH_TERMINAL_H
#define PELCOR_BENCH_TERMINAL_H

#include <vector>

#include "bench/cases.h"
#include "sim/pty_device.h"

namespace pelcor::bench {

struct Reference {
  std::vector<double> idle_trips, busy_trips, poll_lates, ppoll_lates;  // us
  std::vector<double> low_slack_ppoll_lates;                            // us
  // Medians: write a ping, poll, read the reply, once the device has slept
  // for 12 ms (as it has after a drain), and right after another ping.
  double idle_trip_us = 0;
  double busy_trip_us = 0;
  double poll_late_us = 0;   // how late poll(..., 12 ms) returns
  double ppoll_late_us = 0;  // how late ppoll(12.000000 ms) returns
  // The same ppoll with the thread's timer slack at 1 ns (Linux; 0 where
  // the system has no such setting).
  double low_slack_ppoll_late_us = 0;
  // A bare Ping: purge, poll 12 ms, write, poll, read. Its median time over
  // 12 ms, and its median CPU time: what the system calls alone cost.
  std::vector<double> bare_over_us, bare_cpu_us;
  double bare_ping_over_us = 0;
  double bare_ping_cpu_us = 0;
};

// Adds `samples` measurements of the bare terminal to `ref` and updates its
// medians.
void MeasureTerminal(const sim::PtyDevice& device, int samples, Reference* ref);

// What the terminal itself adds to one call of `c` on `kind`: the lateness
// of each wait that runs out, and the device's round trip for an answer.
double TerminalMs(const Case& c, Kind kind, const Reference& ref);

}  // namespace pelcor::bench

#endif
