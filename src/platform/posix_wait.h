// How the POSIX backend waits: on a terminal's descriptor, until it reports
// an event or until a deadline on the monotonic clock, to the nanosecond and
// never before. Only posix_serial.cpp includes this.
//
// On Linux each open port has a timer of its own, a timerfd that a wait arms
// at its deadline (absolute, on CLOCK_MONOTONIC) and polls beside the
// terminal, with no timeout of poll's own. Such a timer fires at its
// deadline: a poll or ppoll timeout instead may fire up to the thread's
// timer slack (50 us by default) or 0.1 % of the time left later, whichever
// is more, and every timeout of an exchange that runs out would pay it. The
// thread's timer slack is not touched. Where there is no such timer
// (elsewhere, or when the system would not give one), a wait is a ppoll to
// the nanosecond, or poll in whole milliseconds rounded up.
//
// Either way a wait that wakes before its deadline by the clock (a signal)
// waits again for the rest. Nothing spins.
//
// The timer and the nanosecond poll come per system, as the terminal
// settings do: posix_wait_linux.cpp, and posix_wait_portable.cpp elsewhere.
#ifndef PELCOR_PLATFORM_POSIX_WAIT_H
#define PELCOR_PLATFORM_POSIX_WAIT_H

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/read_timing.h"

namespace pelcor::os::posix {

inline constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

inline std::int64_t MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * kNanosPerSecond + ts.tv_nsec;
}

// A port's deadline timer, or -1 where the system gives none; errno is kept.
int OpenDeadlineTimer();
void CloseDeadlineTimer(int timer);
// Arms `timer` to fire at `deadline` (CLOCK_MONOTONIC); false when it would
// not take it.
bool ArmDeadlineTimer(int timer, std::int64_t deadline);
// One poll of `pfd` for at most `left_ns` (0: look and return; negative: no
// limit), as finely as the system can time it, never shorter.
int PollFor(pollfd* pfd, std::int64_t left_ns);

// Waits until `fd` reports one of `events` or something wrong, or until
// `deadline` (kNoDeadline: none), woken by `timer` when it is not -1.
// Returns the events seen, 0 at the deadline, or -1 with errno. A signal
// does not end the wait, and does not move the deadline.
inline int WaitUntil(int fd, int timer, short events, std::int64_t deadline) {
  for (;;) {
    pollfd pfd[] = {{fd, events, 0}, {timer, POLLIN, 0}};
    int r;
    if (deadline == kNoDeadline) {
      r = PollFor(pfd, -1);
    } else if (timer >= 0 && ArmDeadlineTimer(timer, deadline)) {
      // The timer alone wakes it with the terminal's revents 0, the
      // deadline's result; a deadline already past fires at once.
      r = poll(pfd, 2, -1);
    } else {
      r = PollFor(pfd, std::max<std::int64_t>(deadline - MonotonicNow(), 0));
    }
    if (r > 0) return pfd[0].revents;
    if (r < 0 && errno != EINTR) return -1;
    if (r == 0 && MonotonicNow() >= deadline) return 0;
  }
}

}  // namespace pelcor::os::posix

#endif
