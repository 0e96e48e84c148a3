// The POSIX backend's waits on Linux (posix_wait.h): a timerfd per port,
// armed at each wait's deadline, and ppoll to the nanosecond without one.
#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/posix_wait.h"

namespace pelcor::os::posix {

int OpenDeadlineTimer() {
  const int saved = errno;
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  errno = saved;
  return timer;
}

void CloseDeadlineTimer(int timer) {
  if (timer < 0) return;
  const int saved = errno;
  close(timer);
  errno = saved;
}

bool ArmDeadlineTimer(int timer, std::int64_t deadline) {
  itimerspec at{};
  at.it_value.tv_sec = static_cast<time_t>(deadline / kNanosPerSecond);
  at.it_value.tv_nsec = static_cast<long>(deadline % kNanosPerSecond);
  return timerfd_settime(timer, TFD_TIMER_ABSTIME, &at, nullptr) == 0;
}

int PollFor(pollfd* pfd, std::int64_t left_ns) {
  if (left_ns < 0) return ppoll(pfd, 1, nullptr, nullptr);
  const timespec left{static_cast<time_t>(left_ns / kNanosPerSecond),
                      static_cast<long>(left_ns % kNanosPerSecond)};
  return ppoll(pfd, 1, &left, nullptr);
}

}  // namespace pelcor::os::posix
