// How the POSIX backend waits, over bare pseudo-terminals: never ending
// before a deadline (with the port's own timer and without one), through
// signals, without spinning, without touching the thread's timer slack.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "backend_port.h"
#include "line_oracle.h"
#include "pty_support.h"

namespace pelcor::test {
namespace {

void OnAlarm(int) {}

TEST_F(BackendTest, SignalsNeitherCutNorStretchARead) {
  struct sigaction sa {};
  sa.sa_handler = OnAlarm;  // no SA_RESTART: poll sees EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  const itimerval every_2ms = {{0, 2000}, {0, 2000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_2ms, nullptr), 0);
  char c;
  DWORD n = 1;
  const double start = NowMs();
  const BOOL ok = ReadFile(h_, &c, 1, &n, nullptr);
  const double waited = NowMs() - start;
  const itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_EQ(n, 0u);
  // One byte, nothing came: 2 + 10 ms from the start, however often the
  // wait was interrupted.
  EXPECT_GE(waited, 12.0);
  EXPECT_LT(waited, 12.0 + 500);  // generous, for a loaded machine
}

// Each timed wait ends at its deadline on the monotonic clock or after it,
// never before: the call takes at least its timeout from before it started,
// to the nanosecond, whatever fraction of a millisecond it started at. (A
// wait cut to whole milliseconds, or one that took an early wake-up for the
// deadline, ends up to a millisecond short.) Upper bounds are generous.
struct TimedWait {
  const char* what;
  COMMTIMEOUTS timeouts;
  const char* from_device;  // before the call
  bool write;               // a write into a full output queue, else a read
  DWORD size;
  double at_least_ms;
};

const TimedWait kTimedWaits[] = {
    {"one byte, none comes: 2 + 10 ms", kLinkTimeouts, "", false, 1,
     oracle::kOneByteReplyMs},
    {"four bytes, none come: 4 x 2 + 10 ms", kLinkTimeouts, "", false, 4,
     oracle::kFourByteReplyMs},
    {"the total constant alone: 7 ms", {0, 0, 7, 0, 0}, "", false, 1, 7},
    {"the multiplier alone: 3 x 3 ms", {0, 3, 0, 0, 0}, "", false, 3, 9},
    {"the interval after the one byte that came: 5 ms",
     {5, 0, 0, 0, 0},
     "x",
     false,
     2,
     5},
    {"a write that finds no room: the write constant, 7 ms",
     {0, 0, 0, 0, 7},
     "",
     true,
     1 << 20,
     7},
};

// How many deadline timers this process holds.
int DeadlineTimers() { return static_cast<int>(TimerDescriptors().size()); }

// COM2 opened as the library opens it, on `path`. A port has a timer of its
// own that wakes its waits; with `own_timer` false, the descriptor limit is
// held at the terminal's own descriptor while it opens, so that the port
// has none and its waits take the other way (ppoll).
HANDLE OpenForWaits(const std::string& path, bool own_timer) {
  PointPortAt(2, path);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  if (!own_timer) {
    const int next = open("/dev/null", O_RDONLY);  // the terminal's number
    close(next);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(next + 1);
    setrlimit(RLIMIT_NOFILE, &tight);
  }
  const int timers = DeadlineTimers();
  const HANDLE h = CreateFileA("COM2", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, 0);
  setrlimit(RLIMIT_NOFILE, &saved);
  if (h == INVALID_HANDLE_VALUE) return h;
  EXPECT_EQ(DeadlineTimers(), timers + (own_timer ? 1 : 0));
  DCB d = LibraryDcb();
  EXPECT_TRUE(SetCommState(h, &d));
  return h;
}

TEST(BackendWaits, TimedWaitsNeverEndBeforeTheirDeadline) {
  static std::uint8_t buffer[1 << 20];
  for (bool own_timer : {true, false}) {
    SCOPED_TRACE(own_timer ? "with the port's timer" : "without a timer");
    BarePty pty;
    const HANDLE h = OpenForWaits(pty.slave_path(), own_timer);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << std::strerror(errno);
    for (const TimedWait& w : kTimedWaits) {
      SCOPED_TRACE(w.what);
      ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
      const std::string bytes = w.from_device;
      if (!bytes.empty()) {
        ASSERT_EQ(write(pty.master(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        usleep(5000);  // through the terminal's buffer to the slave
      }
      COMMTIMEOUTS t = w.timeouts;
      ASSERT_TRUE(SetCommTimeouts(h, &t));
      DWORD n = 0;
      const std::int64_t start = MonotonicNanos();
      const BOOL ok = w.write ? WriteFile(h, buffer, w.size, &n, nullptr)
                              : ReadFile(h, buffer, w.size, &n, nullptr);
      const std::int64_t took = MonotonicNanos() - start;
      EXPECT_TRUE(ok);
      // Ended by the deadline, not by the bytes; a read has those that came.
      if (w.write) {
        EXPECT_LT(n, w.size);
      } else {
        EXPECT_EQ(n, bytes.size());
      }
      EXPECT_GE(took, static_cast<std::int64_t>(w.at_least_ms * 1e6));
      EXPECT_LT(took, static_cast<std::int64_t>((w.at_least_ms + 500) * 1e6));
    }
    EXPECT_TRUE(CloseHandle(h));
  }
}

// The timer slack of the host's thread is its own: waiting leaves it as it
// was, whatever it was.
TEST_F(BackendTest, WaitsLeaveTheThreadsTimerSlackAlone) {
  for (unsigned long slack : {123'456UL, 7'000'000UL, 1UL}) {
    ASSERT_EQ(prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0), 0);
    char c;
    DWORD n = 1;
    ASSERT_TRUE(ReadFile(h_, &c, 1, &n, nullptr));  // waits 12 ms
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), static_cast<int>(slack));
  }
  prctl(PR_SET_TIMERSLACK, 0UL, 0, 0, 0);  // the thread's default again
}

// A read that asks not to wait (interval MAXDWORD, no totals) returns at
// once with what has come, even nothing; bytes that come while a timed read
// waits end it at once. Both with the port's timer and without one.
TEST(BackendWaits, AReadEndsAsSoonAsItMayWithOrWithoutATimer) {
  for (bool own_timer : {true, false}) {
    SCOPED_TRACE(own_timer ? "with the port's timer" : "without a timer");
    BarePty pty;
    const HANDLE h = OpenForWaits(pty.slave_path(), own_timer);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << std::strerror(errno);
    COMMTIMEOUTS at_once = {MAXDWORD, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(h, &at_once));
    for (const std::string bytes : {"", "xy"}) {
      if (!bytes.empty()) {
        ASSERT_EQ(write(pty.master(), bytes.data(), bytes.size()), 2);
        usleep(5000);  // through the terminal's buffer to the slave
      }
      char got[4] = {};
      DWORD n = 9;
      EXPECT_TRUE(ReadFile(h, got, sizeof got, &n, nullptr));
      EXPECT_EQ(std::string(got, n), bytes);
    }
    COMMTIMEOUTS timed = {0, 0, 2000, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(h, &timed));
    std::thread device([&] {
      usleep(50'000);
      ASSERT_EQ(write(pty.master(), "ab", 2), 2);
    });
    char got[2] = {};
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, got, 2, &n, nullptr));
    device.join();
    EXPECT_EQ(std::string(got, n), "ab");
    EXPECT_TRUE(CloseHandle(h));
  }
}

// A wait sleeps in the kernel: a 200 ms wait, to its deadline or for bytes
// with no deadline at all, costs the thread next to no CPU time. A wait
// that spun would cost most of the 200 ms. The untimed read comes after a
// timed one, whose timer has fired and must not wake it.
TEST(BackendWaits, WaitsSleepRatherThanSpin) {
  for (bool own_timer : {true, false}) {
    SCOPED_TRACE(own_timer ? "with the port's timer" : "without a timer");
    BarePty pty;
    const HANDLE h = OpenForWaits(pty.slave_path(), own_timer);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << std::strerror(errno);
    char got[2] = {};
    DWORD n = 9;
    COMMTIMEOUTS timed = {0, 0, 200, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(h, &timed));
    double cpu = ThreadCpuMs();
    EXPECT_TRUE(ReadFile(h, got, 2, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_LT(ThreadCpuMs() - cpu, 20.0) << "to the deadline";

    COMMTIMEOUTS untimed = {};
    ASSERT_TRUE(SetCommTimeouts(h, &untimed));
    std::thread device([&] {
      usleep(200'000);
      ASSERT_EQ(write(pty.master(), "xy", 2), 2);
    });
    cpu = ThreadCpuMs();
    EXPECT_TRUE(ReadFile(h, got, 2, &n, nullptr));
    EXPECT_LT(ThreadCpuMs() - cpu, 20.0) << "with no deadline";
    device.join();
    EXPECT_EQ(std::string(got, n), "xy");
    EXPECT_TRUE(CloseHandle(h));
  }
}

}  // namespace
}  // namespace pelcor::test
