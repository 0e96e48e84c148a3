// The POSIX backend's waits where there is no timer to poll beside the
// terminal (posix_wait.h): poll in whole milliseconds, rounded up, so that a
// wait never ends before its deadline.
#include <climits>

#include "platform/posix_wait.h"

namespace pelcor::os::posix {

int OpenDeadlineTimer() { return -1; }

void CloseDeadlineTimer(int) {}

bool ArmDeadlineTimer(int, std::int64_t) { return false; }

int PollFor(pollfd* pfd, std::int64_t left_ns) {
  if (left_ns < 0) return poll(pfd, 1, -1);
  const std::int64_t ms = (left_ns + kNanosPerMilli - 1) / kNanosPerMilli;
  return poll(pfd, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

}  // namespace pelcor::os::posix
