// The POSIX backend against the faults a pseudo-terminal never shows, with
// its system calls made to fail on cue (syscall_seam.h): each failing
// call's errno reaches the host and only a gone device's errno ends the
// port; reads and waits that come back empty-handed; a timed wait woken by
// the port's timer; a sleep that a signal cuts short; a failing close.
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pty_support.h"
#include "seamed_port.h"

namespace pelcor::test {
namespace {

using seam::Call;

DCB WithDtr() {
  DCB d = LibraryDcb();
  d.fDtrControl = 1;
  return d;
}

struct FailingCall {
  const char* what;
  std::function<void(int error)> cue;
  std::function<BOOL(HANDLE)> call;
};

BOOL Settings(HANDLE h, DCB d) { return SetCommState(h, &d); }
BOOL WriteTwo(HANDLE h) {
  DWORD n = 0;
  return WriteFile(h, "AB", 2, &n, nullptr);
}
BOOL ReadTwo(HANDLE h) {
  char b[2];
  DWORD n = 0;
  return ReadFile(h, b, 2, &n, nullptr);
}
BOOL Queues(HANDLE h) {
  COMSTAT stat{};
  return ClearCommError(h, nullptr, &stat);
}

const FailingCall kFailingCalls[] = {
    {"GetCommState: reading the settings",
     [](int e) { seam::FailCall(Call::kIoctl, e, TCGETS2); },
     [](HANDLE h) {
       DCB d{};
       return GetCommState(h, &d);
     }},
    {"SetCommState: reading the settings it starts from",
     [](int e) { seam::FailCall(Call::kIoctl, e, TCGETS2); },
     [](HANDLE h) { return Settings(h, LibraryDcb()); }},
    {"SetCommState: setting them",
     [](int e) { seam::FailCall(Call::kIoctl, e, TCSETS2); },
     [](HANDLE h) { return Settings(h, LibraryDcb()); }},
    {"SetCommState: reading back what took",
     [](int e) { seam::FailCall(Call::kIoctl, e, TCGETS2, 2); },
     [](HANDLE h) { return Settings(h, LibraryDcb()); }},
    {"SetCommState: dropping DTR and RTS",
     [](int e) { seam::FailCall(Call::kIoctl, e, TIOCMBIC); },
     [](HANDLE h) { return Settings(h, LibraryDcb()); }},
    {"SetCommState: raising DTR",
     [](int e) { seam::FailCall(Call::kIoctl, e, TIOCMBIS); },
     [](HANDLE h) { return Settings(h, WithDtr()); }},
    {"PurgeComm", [](int e) { seam::FailCall(Call::kTcflush, e); },
     [](HANDLE h) { return PurgeComm(h, PURGE_RXCLEAR); }},
    {"WriteFile: the write", [](int e) { seam::FailCall(Call::kWrite, e); },
     WriteTwo},
    {"WriteFile: the wait for room",
     [](int e) {
       seam::FailCall(Call::kWrite, EAGAIN);
       seam::FailCall(Call::kPoll, e);
     },
     WriteTwo},
    {"ReadFile: the wait", [](int e) { seam::FailCall(Call::kPoll, e); },
     ReadTwo},
    {"ReadFile: the read",
     [](int e) {
       seam::PollReports(POLLIN);
       seam::FailCall(Call::kRead, e);
     },
     ReadTwo},
    {"GetCommModemStatus",
     [](int e) { seam::FailCall(Call::kIoctl, e, TIOCMGET); },
     [](HANDLE h) {
       DWORD s = 0;
       return GetCommModemStatus(h, &s);
     }},
    {"ClearCommError: the output queue",
     [](int e) { seam::FailCall(Call::kIoctl, e, TIOCOUTQ); }, Queues},
    {"ClearCommError: the input queue",
     [](int e) { seam::FailCall(Call::kIoctl, e, FIONREAD); }, Queues},
};

// EIO, ENXIO and ENODEV say that the device has gone (a pulled adapter):
// the port fails every later call with the same errno until it is closed.
// Any other errno fails that one call.
TEST(BackendFaultsOfCalls,
     EachFailureGivesItsErrnoAndOnlyAGoneDeviceEndsThePort) {
  for (const FailingCall& c : kFailingCalls) {
    for (int error : {EIO, ENXIO, ENODEV, EPERM}) {
      SCOPED_TRACE(testing::Message()
                   << c.what << ", " << strerrorname_np(error));
      seam::Reset();
      BarePty pty;
      const HANDLE h = OpenAsTheLibraryDoes(pty.slave_path());
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << std::strerror(errno);
      seam::Watch(static_cast<int>(h));
      c.cue(error);
      errno = 0;
      EXPECT_FALSE(c.call(h));
      EXPECT_EQ(GetLastError(), DWORD(error));
      seam::Reset();
      const bool gone = error != EPERM;
      DCB d{};
      errno = 0;
      EXPECT_EQ(GetCommState(h, &d), gone ? 0 : 1);
      EXPECT_EQ(GetLastError(), gone ? DWORD(error) : 0u);
      EXPECT_TRUE(CloseHandle(h));
    }
  }
}

// Reads and writes that a signal, a race or a hang-up leaves without bytes:
// the device sends "xyzw", a read asks for two bytes, a write sends "AB".
TEST_F(BackendFaults, CallsThatComeBackEmptyHandedGoOnOrEndAsTheySay) {
  struct Case {
    const char* what;
    bool write;
    std::function<void()> cue;
    DWORD error;  // 0: the call succeeds with its bytes
    bool gone;
  };
  const Case cases[] = {
      {"a read interrupted by a signal", false,
       [] { seam::FailCall(Call::kRead, EINTR); }, 0, false},
      {"a read whose bytes were taken", false,
       [] { seam::FailCall(Call::kRead, EAGAIN); }, 0, false},
      {"a wait interrupted by a signal", false,
       [] { seam::FailCall(Call::kPoll, EINTR); }, 0, false},
      {"bytes that come one at a time", false, [] { seam::ReadAtMost(1); }, 0,
       false},
      {"a read that finds nothing, then the end of the line", false,
       [] {
         seam::FailCall(Call::kRead, EAGAIN);
         seam::ReadAtMost(0);
       },
       EIO, true},
      {"a hang-up without bytes", false, [] { seam::PollReports(POLLHUP); },
       EIO, true},
      {"a descriptor closed under the port", false,
       [] { seam::PollReports(POLLNVAL); }, EBADF, false},
      {"a write interrupted by a signal", true,
       [] { seam::FailCall(Call::kWrite, EINTR); }, 0, false},
      {"bytes that go one at a time", true, [] { seam::WriteAtMost(1); }, 0,
       false},
      {"no room, then room", true, [] { seam::FailCall(Call::kWrite, EAGAIN); },
       0, false},
      {"no room, then an error on the line", true,
       [] {
         seam::FailCall(Call::kWrite, EAGAIN);
         seam::PollReports(POLLERR | POLLHUP);
       },
       EIO, true},
      {"no room, then a descriptor closed under the port", true,
       [] {
         seam::FailCall(Call::kWrite, EAGAIN);
         seam::PollReports(POLLNVAL);
       },
       EBADF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seam::Reset();
    // A port of its own for each case, since a gone port stays gone.
    BarePty pty;
    const HANDLE h = OpenAsTheLibraryDoes(pty.slave_path(), 2);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << std::strerror(errno);
    ASSERT_EQ(write(pty.master(), "xyzw", 4), 4);
    usleep(5000);
    seam::Watch(static_cast<int>(h));
    c.cue();
    char got[4] = {'#', '#', '#', '#'};
    DWORD n = 9;
    errno = 0;
    const BOOL ok = c.write ? WriteFile(h, "AB", 2, &n, nullptr)
                            : ReadFile(h, got, 2, &n, nullptr);
    seam::Reset();
    if (c.error == 0) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(n, 2u);
      if (c.write) {
        char sent[4] = {};
        usleep(5000);
        EXPECT_EQ(read(pty.master(), sent, sizeof sent), 2);
        EXPECT_STREQ(sent, "AB");
      } else {
        // Two bytes taken, no more, and the rest still waiting.
        EXPECT_EQ(std::string(got, 4), "xy##");
        COMSTAT stat{};
        EXPECT_TRUE(ClearCommError(h, nullptr, &stat));
        EXPECT_EQ(stat.cbInQue, 2u);
      }
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), c.error);
      DCB d{};
      EXPECT_EQ(GetCommState(h, &d), c.gone ? 0 : 1);
    }
    EXPECT_TRUE(CloseHandle(h));
  }
}

// A port's timed wait sleeps on its own timer, armed at the deadline on the
// monotonic clock: a timeout of poll's own would end up to the thread's
// timer slack late.
TEST_F(BackendFaults, ATimedWaitIsWokenByThePortsTimerAtItsDeadline) {
  COMMTIMEOUTS t = {0, 0, 30, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(h_, &t));
  char c;
  DWORD n = 9;
  const std::int64_t before = MonotonicNanos();
  EXPECT_TRUE(ReadFile(h_, &c, 1, &n, nullptr));
  const std::int64_t after = MonotonicNanos();
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(seam::TimerArms().size(), 1u);
  EXPECT_GE(seam::TimerArms()[0], before + 30'000'000);
  EXPECT_LE(seam::TimerArms()[0], after);
  EXPECT_EQ(seam::WaitsWithTimeout(), 0);
}

TEST(BackendFaultsOfSleep, SleepAsksForTheWholeTimeEvenWhenInterrupted) {
  struct Case {
    DWORD ms;
    timespec asked;
  };
  const Case cases[] = {
      {0, {0, 0}},    {1, {0, 1'000'000}},      {999, {0, 999'000'000}},
      {1000, {1, 0}}, {4999, {4, 999'000'000}}, {5000, {5, 0}}};
  for (const Case& c : cases) {
    seam::Reset();
    seam::FakeSleeps(false);
    errno = EINTR;  // left by the host's last failed call: not a signal now
    Sleep(c.ms);
    EXPECT_EQ(errno, EINTR);
    ASSERT_EQ(seam::Sleeps().size(), 1u) << c.ms;
    EXPECT_EQ(seam::Sleeps()[0].tv_sec, c.asked.tv_sec) << c.ms;
    EXPECT_EQ(seam::Sleeps()[0].tv_nsec, c.asked.tv_nsec) << c.ms;
  }
  // A signal after half of 3 s: the other half is slept, and errno is the
  // host's again.
  seam::Reset();
  seam::FakeSleeps(true);
  errno = ENOTTY;
  Sleep(3000);
  EXPECT_EQ(errno, ENOTTY);
  ASSERT_EQ(seam::Sleeps().size(), 2u);
  EXPECT_EQ(seam::Sleeps()[1].tv_sec, 1);
  EXPECT_EQ(seam::Sleeps()[1].tv_nsec, 500'000'000);
  seam::Reset();
}

// close fails with EIO when the last bytes could not go; the descriptor is
// gone all the same, and so is the port. EINTR is no failure.
TEST(BackendFaultsOfClose, AFailedCloseIsReportedAndThePortIsGoneAllTheSame) {
  for (int error : {EIO, EINTR}) {
    seam::Reset();
    BarePty pty;
    const HANDLE h = OpenAsTheLibraryDoes(pty.slave_path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << std::strerror(errno);
    seam::Watch(static_cast<int>(h));
    seam::FailCall(Call::kClose, error);
    errno = 0;
    EXPECT_EQ(CloseHandle(h), error == EINTR ? 1 : 0) << strerrorname_np(error);
    if (error != EINTR) {
      EXPECT_EQ(GetLastError(), DWORD(error));
    }
    seam::Reset();
    DCB d{};
    EXPECT_FALSE(GetCommState(h, &d));
    EXPECT_EQ(GetLastError(), DWORD{EBADF});
  }
}

}  // namespace
}  // namespace pelcor::test
