// Judging, in real time, the results that rest on the simulated device
// keeping time.
//
// The machines these tests run on are virtual, and their host now and then
// stops running a CPU for 10 to 90 ms. A device thread that is not run cannot
// answer within the library's 12 ms timeouts. So a result that depends on the
// device answering in time (Ping, EnableIndex, DisableIndex, the value that
// ReadPosition gives, the speed at which the device took a byte in) is judged
// with InTime(): it must be right, unless the machine stopped a CPU while
// that very call ran. Everything else is judged with plain expectations and
// never excused: the bytes the library put on the line (wait for them as long
// as it takes), refused results, results that do not rest on the device, and
// lower bounds on how long a call took.
//
// Every process that judges this way counts its timing-dependent results
// and the excused ones, prints both at its end, and adds them to the file
// named by PELCOR_STALL_TALLY when that is set (the test run sums each suite
// and fails one in which more than a quarter were excused). Without it, the
// process applies that rule to itself.
#ifndef PELCOR_TESTS_STALL_WATCH_H
#define PELCOR_TESTS_STALL_WATCH_H

#include <string>

namespace pelcor::test {

// A wake-up this much late, or more, counts as a stall.
constexpr double kStallMs = 8;
// A stall this close to a call's start or end still counts as overlapping.
constexpr double kStallMarginMs = 3;

// Starts one watcher thread per CPU, pinned to it, that sleeps 1 ms at a time
// and notes each wake-up that comes kStallMs or more late. A second call does
// nothing.
void StartStallWatch();

// Milliseconds on the monotonic clock, as the watch notes them.
double WatchNowMs();

// One call whose result rests on the device keeping time, with when it ran.
struct TimedCall {
  double start_ms;
  double end_ms;
};

// Runs `call`, noting its span in `span`, and gives its result.
template <typename Call>
auto Timed(TimedCall& span, Call call) {
  span.start_ms = WatchNowMs();
  auto result = call();
  span.end_ms = WatchNowMs();
  return result;
}

// True when `right`; otherwise true only when a stall overlapped `span`, and
// then says on stdout which result it excused. Counts every use.
bool InTime(bool right, const TimedCall& span, const std::string& what);

}  // namespace pelcor::test

#endif
