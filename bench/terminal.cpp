// Measuring the bare terminal: the device's round trip, and how late timed
// waits wake, with nothing of the library in between.
#include "bench/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstdint>

#include "bench/samples.h"
#include "bench/stats.h"

namespace pelcor::bench {
namespace {

// How late, in us, a 12 ms ppoll on a quiet line returns with the calling
// thread's timer slack at 1 ns; the thread's own slack is put back after.
double LowSlackPpollLateUs(pollfd* q) {
#ifdef __linux__
  const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  const timespec twelve{0, 12'000'000};
  const std::int64_t t = Nanos(CLOCK_MONOTONIC);
  ppoll(q, 1, &twelve, nullptr);
  const double late = (Nanos(CLOCK_MONOTONIC) - t) / 1e3 - 12'000;
  if (slack > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack));
  return late;
#else
  (void)q;
  return 0;
#endif
}

}  // namespace

void MeasureTerminal(const sim::PtyDevice& device, int samples,
                     Reference* ref) {
  const int fd =
      open(device.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;
  // A ping's round trip in us, or a negative number when it got no reply.
  auto trip = [fd] {
    const std::uint8_t ping = 0x41;
    std::uint8_t reply = 0;
    const std::int64_t t0 = Nanos(CLOCK_MONOTONIC);
    if (write(fd, &ping, 1) != 1) return -1.0;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1 || read(fd, &reply, 1) != 1) return -1.0;
    return (Nanos(CLOCK_MONOTONIC) - t0) / 1e3;
  };
  std::vector<double>& late_poll = ref->poll_lates;
  std::vector<double>& late_ppoll = ref->ppoll_lates;
  tcflush(fd, TCIFLUSH);
  for (int i = 0; i < samples; ++i) {
    const double idle = trip();
    trip();  // the device is busy from the second on
    const double busy = trip();
    if (idle < 0 || busy < 0) break;
    ref->idle_trips.push_back(idle);
    ref->busy_trips.push_back(busy);

    pollfd q{fd, POLLIN, 0};
    const std::int64_t t1 = Nanos(CLOCK_MONOTONIC);
    poll(&q, 1, 12);
    late_poll.push_back((Nanos(CLOCK_MONOTONIC) - t1) / 1e3 - 12'000);

    const timespec twelve{0, 12'000'000};
    const std::int64_t t2 = Nanos(CLOCK_MONOTONIC);
    ppoll(&q, 1, &twelve, nullptr);
    late_ppoll.push_back((Nanos(CLOCK_MONOTONIC) - t2) / 1e3 - 12'000);

    ref->low_slack_ppoll_lates.push_back(LowSlackPpollLateUs(&q));

    // A ping exchange in the fewest system calls: purge, a 12 ms quiet
    // wait, the command, the answer.
    const std::int64_t c3 = Nanos(CLOCK_THREAD_CPUTIME_ID);
    const std::int64_t t3 = Nanos(CLOCK_MONOTONIC);
    tcflush(fd, TCIFLUSH);
    poll(&q, 1, 12);
    const double answer = trip();
    const std::int64_t t4 = Nanos(CLOCK_MONOTONIC);
    const std::int64_t c4 = Nanos(CLOCK_THREAD_CPUTIME_ID);
    if (answer < 0) break;
    ref->bare_over_us.push_back((t4 - t3) / 1e3 - 12'000);
    ref->bare_cpu_us.push_back((c4 - c3) / 1e3);
  }
  close(fd);
  ref->idle_trip_us = MedianOf(ref->idle_trips);
  ref->busy_trip_us = MedianOf(ref->busy_trips);
  ref->poll_late_us = MedianOf(late_poll);
  ref->ppoll_late_us = MedianOf(late_ppoll);
  ref->low_slack_ppoll_late_us = MedianOf(ref->low_slack_ppoll_lates);
  ref->bare_ping_over_us = MedianOf(ref->bare_over_us);
  ref->bare_ping_cpu_us = MedianOf(ref->bare_cpu_us);
}

double TerminalMs(const Case& c, Kind kind, const Reference& ref) {
  const int k = static_cast<int>(kind);
  double us = c.expiring_waits[k] * ref.poll_late_us;
  if (kind == Kind::kAnswering && c.bytes_back > 0) {
    // An answer after a drain wakes a device that has slept for 12 ms.
    us += c.expiring_waits[k] > 0 ? ref.idle_trip_us : ref.busy_trip_us;
  }
  return us / 1e3;
}

}  // namespace pelcor::bench
