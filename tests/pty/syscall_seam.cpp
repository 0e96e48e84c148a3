// The wrapped system calls of syscall_seam.h. The linker's --wrap=NAME sends
// the test binary's calls of NAME to __wrap_NAME, and __real_NAME reaches
// the C library's. Tests run one at a time, so the cues are plain state.
//
// <asm/termbits.h> (termios2, for a driver that rounds speeds) cannot share
// a file with <termios.h>, so tcflush is declared here by hand.
#include "syscall_seam.h"

#include <asm/termbits.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <optional>

extern "C" {
int __real_ioctl(int fd, unsigned long request, ...);
ssize_t __real_read(int fd, void* buf, size_t size);
ssize_t __real_write(int fd, const void* buf, size_t size);
int __real_poll(pollfd* fds, nfds_t n, int timeout);
int __real_ppoll(pollfd* fds, nfds_t n, const timespec* timeout,
                 const sigset_t* mask);
int __real_tcflush(int fd, int queue);
int __real_close(int fd);
int __real_nanosleep(const timespec* want, timespec* left);
int __real_timerfd_settime(int fd, int flags, const itimerspec* value,
                           itimerspec* old);
}

namespace pelcor::test::seam {
namespace {

// One cued failure: the kind of call, the ioctl request it must match (0 for the other calls,
// which FailsNow checks without one), how many matching calls to let through first, and the errno
// it sets when it fires.
struct Failure {
  Call call;
  unsigned long request;
  int skip;
  int error;
};

// Every cue, fake and record lives here, so Reset can clear them all by assigning a default State;
// an empty optional means that fake is off and the real call runs.
struct State {
  int watched = kAnyDescriptor;
  std::vector<Failure> failures;
  std::optional<short> poll_reports;
  std::optional<std::size_t> read_at_most, write_at_most;
  std::optional<int> modem_lines, out_queue, serial_flags;
  // Stays -1 until a faked TIOCSSERIAL stores the flags it was given, which SerialFlagsSet reports
  // as not called.
  int serial_flags_set = -1;
  // A rounded_speed of 0 turns rounding off; otherwise only a TCSETS2 whose c_ospeed equals it is
  // rewritten.
  std::uint32_t rounded_speed = 0, rounded_to = 0;
  std::vector<int> flushes;
  bool fake_sleeps = false, interrupt_next_sleep = false;
  std::vector<timespec> sleeps;
  std::vector<std::int64_t> timer_arms;
  int waits_with_timeout = 0;
};

State state;

// While watched is kAnyDescriptor every descriptor passes, so cues set before a port is opened
// still reach its descriptor.
bool Watched(int fd) {
  return state.watched == kAnyDescriptor || fd == state.watched;
}

// Whether a cued failure applies to this call; sets errno when it does.
bool FailsNow(Call call, int fd, unsigned long request = 0) {
  if (!Watched(fd)) return false;
  // Cues are searched in the order they were set, and the first with the same kind and request
  // decides. With skip 2, the first two matching calls take it to 1 and then 0 and pass; the third
  // sees 0, fires and is erased, so each cue fails one call.
  for (auto it = state.failures.begin(); it != state.failures.end(); ++it) {
    if (it->call != call || it->request != request) continue;
    if (it->skip-- > 0) return false;
    errno = it->error;
    // Erasing invalidates the iterator, so the loop must return at once.
    state.failures.erase(it);
    return true;
  }
  return false;
}

// Answers a wait as if the kernel had reported the cued revents on the first descriptor: the
// others are cleared, the cue is used up, and 1 is the count of ready descriptors. nullopt lets
// the real wait run.
std::optional<int> ReportedWait(pollfd* fds, nfds_t n) {
  if (!state.poll_reports || !Watched(fds[0].fd)) return std::nullopt;
  for (nfds_t i = 0; i < n; ++i) fds[i].revents = 0;
  fds[0].revents = *state.poll_reports;
  state.poll_reports.reset();
  return 1;
}

}  // namespace

void Watch(int fd) { state.watched = fd; }
// Assigning a fresh State drops every cue, fake and record in one step.
void Reset() { state = State{}; }

void FailCall(Call call, int error, unsigned long request, int skip) {
  state.failures.push_back({call, request, skip, error});
}
void PollReports(short revents) { state.poll_reports = revents; }
void ReadAtMost(std::size_t most) { state.read_at_most = most; }
void WriteAtMost(std::size_t most) { state.write_at_most = most; }
void FakeModemLines(int lines) { state.modem_lines = lines; }
int ModemLines() { return state.modem_lines.value_or(-1); }
void FakeOutQueue(int bytes) { state.out_queue = bytes; }
void FakeSerialFlags(int flags) { state.serial_flags = flags; }
int SerialFlagsSet() { return state.serial_flags_set; }
void DriverRounds(std::uint32_t asked, std::uint32_t made) {
  state.rounded_speed = asked;
  state.rounded_to = made;
}
const std::vector<int>& Flushes() { return state.flushes; }
void FakeSleeps(bool interrupt_first) {
  state.fake_sleeps = true;
  state.interrupt_next_sleep = interrupt_first;
}
const std::vector<timespec>& Sleeps() { return state.sleeps; }
const std::vector<std::int64_t>& TimerArms() { return state.timer_arms; }
int WaitsWithTimeout() { return state.waits_with_timeout; }

}  // namespace pelcor::test::seam

using namespace pelcor::test::seam;

extern "C" {

// The third argument is taken as a pointer, which is what the faked requests pass, and is handed
// to the real ioctl unchanged when nothing here answers.
int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  // An ioctl cue matches only its own request, so a cue on TIOCMGET leaves TCSETS2 alone.
  if (FailsNow(Call::kIoctl, fd, request)) return -1;
  if (Watched(fd)) {
    int* bits = static_cast<int*>(arg);
    if (state.modem_lines) {
      if (request == TIOCMGET) return *bits = *state.modem_lines, 0;
      if (request == TIOCMBIS) return *state.modem_lines |= *bits, 0;
      if (request == TIOCMBIC) return *state.modem_lines &= ~*bits, 0;
    }
    if (state.out_queue && request == TIOCOUTQ) {
      return *bits = *state.out_queue, 0;
    }
    // The caller's serial_struct is zero-filled, so flags is the only field that carries a value.
    if (state.serial_flags && request == TIOCGSERIAL) {
      serial_struct* s = static_cast<serial_struct*>(arg);
      std::memset(s, 0, sizeof *s);
      s->flags = *state.serial_flags;
      return 0;
    }
    if (state.serial_flags && request == TIOCSSERIAL) {
      state.serial_flags_set = static_cast<serial_struct*>(arg)->flags;
      return 0;
    }
    // When the termios2 asks for exactly the cued speed, a copy is passed on with both directions
    // set to BOTHER and the rounded speed. Asked 250000 and made 249600, the terminal ends at
    // 249600, and the caller's own struct is left untouched.
    if (request == TCSETS2 && state.rounded_speed != 0 &&
        static_cast<const termios2*>(arg)->c_ospeed == state.rounded_speed) {
      termios2 t = *static_cast<const termios2*>(arg);
      t.c_cflag = (t.c_cflag & ~CBAUD) | BOTHER;
      // The input speed bits sit IBSHIFT above the output ones, so the same mask and BOTHER are
      // shifted up there.
      t.c_cflag = (t.c_cflag & ~(CBAUD << IBSHIFT)) | (BOTHER << IBSHIFT);
      t.c_ispeed = t.c_ospeed = state.rounded_to;
      return __real_ioctl(fd, request, &t);
    }
  }
  return __real_ioctl(fd, request, arg);
}

ssize_t __wrap_read(int fd, void* buf, size_t size) {
  if (FailsNow(Call::kRead, fd)) return -1;
  // A read cue covers one call on the watched descriptor. A cap of 0 returns end-of-file without
  // reading; otherwise the size is capped, so a cap of 3 on a 10-byte read asks the system for at
  // most 3.
  if (Watched(fd) && state.read_at_most) {
    const size_t most = *state.read_at_most;
    state.read_at_most.reset();
    if (most == 0) return 0;
    if (size > most) size = most;
  }
  return __real_read(fd, buf, size);
}

ssize_t __wrap_write(int fd, const void* buf, size_t size) {
  if (FailsNow(Call::kWrite, fd)) return -1;
  // The cue is used up by the next write even when that write asks for no more than the cap.
  if (Watched(fd) && state.write_at_most) {
    if (size > *state.write_at_most) size = *state.write_at_most;
    state.write_at_most.reset();
  }
  return __real_write(fd, buf, size);
}

int __wrap_poll(pollfd* fds, nfds_t n, int timeout) {
  if (FailsNow(Call::kPoll, fds[0].fd)) return -1;
  if (auto r = ReportedWait(fds, n)) return *r;
  // Only a real wait on the watched descriptor is counted, and only with timeout >= 0; a negative
  // timeout waits without limit.
  if (timeout >= 0 && Watched(fds[0].fd)) ++state.waits_with_timeout;
  return __real_poll(fds, n, timeout);
}

int __wrap_ppoll(pollfd* fds, nfds_t n, const timespec* timeout,
                 const sigset_t* mask) {
  if (FailsNow(Call::kPoll, fds[0].fd)) return -1;
  if (auto r = ReportedWait(fds, n)) return *r;
  // For ppoll a null timeout is the wait without limit, so it is not counted.
  if (timeout != nullptr && Watched(fds[0].fd)) ++state.waits_with_timeout;
  return __real_ppoll(fds, n, timeout, mask);
}

int __wrap_tcflush(int fd, int queue) {
  if (FailsNow(Call::kTcflush, fd)) return -1;
  // The queue is recorded before the real call, so it is recorded even when the real tcflush then
  // fails.
  if (Watched(fd)) state.flushes.push_back(queue);
  return __real_tcflush(fd, queue);
}

int __wrap_close(int fd) {
  if (FailsNow(Call::kClose, fd)) {
    // As on Linux: the descriptor is gone whatever close reports.
    const int error = errno;
    __real_close(fd);
    errno = error;
    return -1;
  }
  return __real_close(fd);
}

int __wrap_nanosleep(const timespec* want, timespec* left) {
  // Without FakeSleeps the real sleep runs and nothing is recorded.
  if (!state.fake_sleeps) return __real_nanosleep(want, left);
  state.sleeps.push_back(*want);
  if (state.interrupt_next_sleep) {
    state.interrupt_next_sleep = false;
    // Half of the asked time, in nanoseconds, is reported as left. Asked 1.5 s, the call leaves
    // 750000000 ns, which splits into 0 s and 750000000 ns.
    const long long half = (want->tv_sec * 1'000'000'000LL + want->tv_nsec) / 2;
    if (left != nullptr) {
      *left = timespec{static_cast<time_t>(half / 1'000'000'000),
                       static_cast<long>(half % 1'000'000'000)};
    }
    errno = EINTR;
    return -1;
  }
  return 0;
}

int __wrap_timerfd_settime(int fd, int flags, const itimerspec* value,
                           itimerspec* old) {
  // Only absolute arms are recorded, as it_value in nanoseconds, and on any descriptor, watched or
  // not; relative arms pass straight through.
  if (flags & TFD_TIMER_ABSTIME) {
    state.timer_arms.push_back(value->it_value.tv_sec * 1'000'000'000LL +
                               value->it_value.tv_nsec);
  }
  return __real_timerfd_settime(fd, flags, value, old);
}

}  // extern "C"
