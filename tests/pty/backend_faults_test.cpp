// The POSIX backend against the faults a pseudo-terminal never shows, with
// its system calls made to fail or answer on cue (syscall_seam.h): each
// failing call's errno reaches the host and only a gone device's errno ends
// the port; reads and waits that come back empty-handed; a UART's modem
// lines and low-latency flag; a driver that rounds a speed; which queues a
// purge flushes; a sleep that a signal cuts short; a failing close.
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

#include "backend_port.h"
#include "pty_support.h"
#include "syscall_seam.h"

namespace pelcor::test {
namespace {

using seam::Call;

// Win32's values, as hosts and the library pass them.
constexpr DWORD kPurgeTxAbort = 0x0001, kPurgeRxAbort = 0x0002,
                kPurgeTxClear = 0x0004, kPurgeRxClear = 0x0008;
constexpr DWORD kCtsOn = 0x0010, kDsrOn = 0x0020, kRingOn = 0x0040,
                kRlsdOn = 0x0080;
constexpr int kLowLatency = 1 << 13;  // ASYNC_LOW_LATENCY in serial_struct

// A port opened as the library opens it, whose descriptor the cues watch.
class BackendFaults : public BackendTest {
 protected:
  void SetUp() override {
    seam::Reset();
    BackendTest::SetUp();
    seam::Watch(static_cast<int>(h_));
  }
  void TearDown() override {
    seam::Reset();
    BackendTest::TearDown();
  }
};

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
     [](HANDLE h) { return PurgeComm(h, kPurgeRxClear); }},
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

TEST_F(BackendFaults, ModemStatusNamesEachLineTheDeviceDrives) {
  struct Case {
    int lines;
    DWORD status;
  };
  const Case cases[] = {
      {0, 0},
      {TIOCM_CTS, kCtsOn},
      {TIOCM_DSR, kDsrOn},
      {TIOCM_RNG, kRingOn},
      {TIOCM_CAR, kRlsdOn},
      {TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR, 0xF0},
      {TIOCM_DTR | TIOCM_RTS, 0},  // the PC's own outputs
  };
  for (const Case& c : cases) {
    seam::FakeModemLines(c.lines);
    DWORD status = 0xDEAD;
    EXPECT_EQ(GetCommModemStatus(h_, &status), 1);
    EXPECT_EQ(status, c.status) << "lines 0x" << std::hex << c.lines;
  }
}

// The library holds DTR and RTS low; a host's record may raise them, or
// leave RTS to the flow control.
TEST_F(BackendFaults, DtrAndRtsFollowTheirControls) {
  struct Case {
    DWORD dtr, rts;
    bool dtr_on, rts_on;  // from both lines low
    bool rts_kept;        // RTS left as it was
  };
  const Case cases[] = {
      {0, 0, false, false, false}, {1, 0, true, false, false},
      {0, 1, false, true, false},  {1, 1, true, true, false},
      {0, 2, false, false, true},
  };
  for (const Case& c : cases) {
    for (int before : {0, TIOCM_DTR | TIOCM_RTS}) {
      SCOPED_TRACE(testing::Message()
                   << "DTR control " << c.dtr << ", RTS control " << c.rts
                   << ", lines before 0x" << before);
      seam::FakeModemLines(before | TIOCM_CTS);
      DCB d = LibraryDcb();
      d.fDtrControl = c.dtr;
      d.fRtsControl = c.rts;
      ASSERT_TRUE(SetCommState(h_, &d)) << std::strerror(errno);
      const int rts =
          c.rts_kept ? before & TIOCM_RTS : (c.rts_on ? TIOCM_RTS : 0);
      EXPECT_EQ(seam::ModemLines(),
                TIOCM_CTS | (c.dtr_on ? TIOCM_DTR : 0) | rts);
    }
  }
  // A line without modem control refuses the request with EINVAL or
  // ENOTTY; that is as good as dropped.
  for (int error : {EINVAL, ENOTTY}) {
    seam::FailCall(Call::kIoctl, error, TIOCMBIC);
    DCB d = LibraryDcb();
    EXPECT_TRUE(SetCommState(h_, &d)) << strerrorname_np(error);
  }
}

TEST_F(BackendFaults, PurgeFlushesTheQueuesItNames) {
  struct Case {
    DWORD flags;
    std::vector<int> flushes;
  };
  const Case cases[] = {
      {kPurgeRxClear, {TCIFLUSH}},
      {kPurgeTxClear, {TCOFLUSH}},
      {kPurgeRxClear | kPurgeTxClear, {TCIOFLUSH}},
      {kPurgeTxAbort | kPurgeRxAbort, {}},  // nothing to abort, nothing kept
  };
  for (const Case& c : cases) {
    seam::Reset();
    seam::Watch(static_cast<int>(h_));
    EXPECT_EQ(PurgeComm(h_, c.flags), 1);
    EXPECT_EQ(seam::Flushes(), c.flushes) << "flags 0x" << std::hex << c.flags;
  }
}

TEST_F(BackendFaults, ClearCommErrorCountsTheBytesStillToGo) {
  for (int out : {0, 1, 7}) {
    seam::FakeOutQueue(out);
    COMSTAT stat{};
    stat.cbOutQue = 9;
    EXPECT_TRUE(ClearCommError(h_, nullptr, &stat));
    EXPECT_EQ(stat.cbOutQue, DWORD(out));
  }
}

// A driver with a low-latency setting (USB adapters, UARTs) is asked to
// use it; one that already does, or that has none, is left alone.
TEST(BackendFaultsOfOpen, LowLatencyIsAskedOfADriverWithoutIt) {
  struct Case {
    int flags;  // -1: no such setting, as on a pseudo-terminal
    int set;    // what the port's open set; -1: nothing
  };
  const Case cases[] = {{0, kLowLatency},
                        {0x0040, 0x0040 | kLowLatency},
                        {kLowLatency, -1},
                        {-1, -1}};
  for (const Case& c : cases) {
    seam::Reset();
    if (c.flags >= 0) seam::FakeSerialFlags(c.flags);
    BarePty pty;
    const HANDLE h = OpenAsTheLibraryDoes(pty.slave_path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << std::strerror(errno);
    EXPECT_EQ(seam::SerialFlagsSet(), c.set)
        << "flags 0x" << std::hex << c.flags;
    seam::Reset();
    EXPECT_TRUE(CloseHandle(h));
  }
}

// A driver that makes another speed of the one asked: the record is
// refused whole and the line keeps its speed; one within the device's
// tolerance is taken.
TEST_F(BackendFaults, ASpeedTheDriverCannotMakeIsRefusedAndTheOldOneKept) {
  struct Case {
    std::uint32_t makes;
    bool taken;
  };
  for (const Case c : {Case{38400, false}, Case{19300, true}}) {
    ASSERT_EQ(LineSpeed(pty_.master()), 9600u);
    seam::DriverRounds(19200, c.makes);
    DCB d = LibraryDcb();
    d.BaudRate = 19200;
    errno = 0;
    EXPECT_EQ(SetCommState(h_, &d), c.taken ? 1 : 0) << c.makes;
    seam::Reset();
    seam::Watch(static_cast<int>(h_));
    if (c.taken) {
      EXPECT_EQ(LineSpeed(pty_.master()), c.makes);
      d.BaudRate = 9600;
      ASSERT_TRUE(SetCommState(h_, &d));
    } else {
      EXPECT_EQ(GetLastError(), DWORD{EINVAL});
      EXPECT_EQ(LineSpeed(pty_.master()), 9600u);
    }
  }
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
