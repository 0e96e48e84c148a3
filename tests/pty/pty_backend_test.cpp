// The POSIX serial services on their own, over bare pseudo-terminals whose
// master side the test holds: what the library's calls cannot show from
// outside (error codes, signals, handles it never opened, waits that would
// end before their deadline).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "line_oracle.h"
#include "platform/posix_port_names.h"
#include "platform/serial.h"
#include "pty_support.h"
#include "stall_watch.h"

namespace pelcor::test {
namespace {

using namespace pelcor::os;

// The link timeouts: 10 ms interval and constants, 2 ms a byte.
constexpr COMMTIMEOUTS kLinkTimeouts = {
    oracle::kLinkTimeoutMs, oracle::kTimeoutMsPerByte, oracle::kLinkTimeoutMs,
    oracle::kTimeoutMsPerByte, oracle::kLinkTimeoutMs};

// What the library sets: 9600 8N1, DTR and RTS off, no flow control.
DCB LibraryDcb() {
  DCB d{};
  d.BaudRate = 9600;
  d.ByteSize = 8;
  return d;
}

// One port opened as the library opens it, closed at the end.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PointPortAt(1, pty_.slave_path());
    h_ = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                     OPEN_EXISTING, 0, 0);
    ASSERT_NE(h_, INVALID_HANDLE_VALUE) << std::strerror(errno);
    DCB d = LibraryDcb();
    ASSERT_TRUE(SetCommState(h_, &d));
    COMMTIMEOUTS t = kLinkTimeouts;
    ASSERT_TRUE(SetCommTimeouts(h_, &t));
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  void FromDevice(const std::string& bytes) {
    ASSERT_EQ(write(pty_.master(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    usleep(5000);  // through the terminal's buffer to the slave
  }

  BarePty pty_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Every call that takes a handle, with arguments that would succeed on an
// open port.
struct HandleCall {
  const char* name;
  std::function<BOOL(HANDLE)> call;
};

const HandleCall kHandleCalls[] = {
    {"GetCommState",
     [](HANDLE h) {
       DCB d{};
       return GetCommState(h, &d);
     }},
    {"SetCommState",
     [](HANDLE h) {
       DCB d = LibraryDcb();
       return SetCommState(h, &d);
     }},
    {"SetCommMask", [](HANDLE h) { return SetCommMask(h, EV_CTS); }},
    {"SetupComm", [](HANDLE h) { return SetupComm(h, 100, 100); }},
    {"SetCommTimeouts",
     [](HANDLE h) {
       COMMTIMEOUTS t = kLinkTimeouts;
       return SetCommTimeouts(h, &t);
     }},
    {"PurgeComm", [](HANDLE h) { return PurgeComm(h, PURGE_RXCLEAR); }},
    {"WriteFile",
     [](HANDLE h) {
       DWORD n = 0;
       return WriteFile(h, "A", 1, &n, nullptr);
     }},
    {"ReadFile",
     [](HANDLE h) {
       char c;
       DWORD n = 0;
       return ReadFile(h, &c, 1, &n, nullptr);
     }},
    {"GetCommModemStatus",
     [](HANDLE h) {
       DWORD s = 0;
       return GetCommModemStatus(h, &s);
     }},
};

TEST(BackendHandles, HandlesNotOpenedHereAreRefusedAndLeftAlone) {
  // A host's pipe with a byte in it: a call that reached it would take the
  // byte, add one, or change its flags.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "h", 1), 1);
  const int flags = fcntl(fds[0], F_GETFL);
  for (const HandleCall& c : kHandleCalls) {
    for (HANDLE h :
         {HANDLE{fds[0]}, HANDLE{fds[1]}, HANDLE{-1}, HANDLE{INT_MAX} + 1}) {
      errno = 0;
      EXPECT_FALSE(c.call(h)) << c.name << " " << h;
      EXPECT_EQ(GetLastError(), DWORD{EBADF}) << c.name << " " << h;
    }
  }
  EXPECT_FALSE(CloseHandle(fds[1]));
  EXPECT_EQ(GetLastError(), DWORD{EBADF});
  EXPECT_EQ(fcntl(fds[0], F_GETFL), flags);
  char buf[4];
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 1);  // the host's byte, alone
  close(fds[0]);
  close(fds[1]);
}

TEST(BackendNames, OnlyComOneToFourOpen) {
  BarePty pty;
  for (int port = 1; port <= 4; ++port) PointPortAt(port, pty.slave_path());
  for (const char* name : {"COM0", "COM5", "com1", "COM10", "COM", "", "X"}) {
    EXPECT_EQ(CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, 0, 0),
              INVALID_HANDLE_VALUE)
        << name;
    EXPECT_EQ(GetLastError(), DWORD{ENOENT}) << name;
  }
  PointPortAt(3, "/nonexistent/port");
  EXPECT_EQ(CreateFileA("COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        OPEN_EXISTING, 0, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD{ENOENT});
}

// Which path each port opens: its variable when set and not empty, else
// its usual /dev/ttyS path.
TEST(BackendNames, EachPortHasItsVariableAndItsUsualPath) {
  const char* const expected[][2] = {{"PELCOR_COM1", "/dev/ttyS0"},
                                     {"PELCOR_COM2", "/dev/ttyS1"},
                                     {"PELCOR_COM3", "/dev/ttyS2"},
                                     {"PELCOR_COM4", "/dev/ttyS3"}};
  const std::string devices[] = {"COM1", "COM2", "COM3", "COM4"};
  for (int port = 1; port <= 4; ++port) {
    const char* variable = expected[port - 1][0];
    const char* usual = expected[port - 1][1];
    const posix::PortNames names = posix::PortNamesOf(port);
    EXPECT_STREQ(names.variable, variable);
    EXPECT_STREQ(names.fallback, usual);
    const posix::PortNames* named =
        posix::PortNamesOfDevice(devices[port - 1].c_str());
    ASSERT_NE(named, nullptr) << port;
    EXPECT_STREQ(named->variable, variable);

    unsetenv(variable);
    EXPECT_STREQ(posix::PortPath(names), usual);
    setenv(variable, "", 1);
    EXPECT_STREQ(posix::PortPath(names), usual);
    setenv(variable, "/dev/pts/77", 1);
    EXPECT_STREQ(posix::PortPath(names), "/dev/pts/77");
    unsetenv(variable);
  }
  EXPECT_EQ(posix::PortNamesOfDevice(nullptr), nullptr);
  EXPECT_EQ(posix::PortNamesOfDevice("COM5"), nullptr);
}

TEST_F(BackendTest, ExclusiveOpenRefusesAnotherLockerWithItsErrno) {
  EXPECT_EQ(CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        OPEN_EXISTING, 0, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD{EWOULDBLOCK});
  const int other = open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(CloseHandle(h_));
  h_ = INVALID_HANDLE_VALUE;
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);  // released with the close
  close(other);
}

TEST_F(BackendTest, ReadTakesNoMoreBytesThanAskedFor) {
  FromDevice("xyz");
  char buf[4] = {};
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h_, buf, 1, &n, nullptr));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(buf[0], 'x');
  ASSERT_TRUE(ReadFile(h_, buf, 2, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "yz");
}

TEST_F(BackendTest, PurgeDropsWhatHasCome) {
  FromDevice("stale");
  ASSERT_TRUE(PurgeComm(h_, PURGE_RXCLEAR));
  char c;
  DWORD n = 1;
  ASSERT_TRUE(ReadFile(h_, &c, 1, &n, nullptr));
  EXPECT_EQ(n, 0u);
}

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

// How many deadline timers (timerfds) this process holds.
int DeadlineTimers() {
  int timers = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(path.c_str(), link, sizeof link - 1) > 0 &&
        std::string(link) == "anon_inode:[timerfd]") {
      ++timers;
    }
  }
  return timers;
}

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
      EXPECT_LT(n, w.size);  // ended by the deadline, not by the bytes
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

// A record that the terminal cannot take fails with EINVAL and leaves the
// line as it was, speed included.
TEST_F(BackendTest, RefusedSettingsLeaveTheLineAlone) {
  struct Case {
    const char* what;
    std::function<void(DCB&)> change;
  };
  const Case cases[] = {
      {"speed 0 (hang-up on a terminal)", [](DCB& d) { d.BaudRate = 0; }},
      {"9 data bits", [](DCB& d) { d.ByteSize = 9; }},
      {"4 data bits", [](DCB& d) { d.ByteSize = 4; }},
      {"7 data bits, which a pty does not keep",
       [](DCB& d) { d.ByteSize = 7; }},
      {"even parity, which a pty does not keep", [](DCB& d) { d.Parity = 2; }},
      {"parity 5", [](DCB& d) { d.Parity = 5; }},
      {"stop bits 3", [](DCB& d) { d.StopBits = 3; }},
      {"1.5 stop bits at 8 data bits", [](DCB& d) { d.StopBits = 1; }},
      {"DSR flow control", [](DCB& d) { d.fOutxDsrFlow = 1; }},
      {"DTR handshake", [](DCB& d) { d.fDtrControl = 2; }},
      {"RTS toggle", [](DCB& d) { d.fRtsControl = 3; }},
      {"null stripping", [](DCB& d) { d.fNull = 1; }},
  };
  DCB at_19200 = LibraryDcb();
  at_19200.BaudRate = 19200;
  ASSERT_TRUE(SetCommState(h_, &at_19200));
  termios before{};
  ASSERT_EQ(tcgetattr(pty_.master(), &before), 0);
  for (const Case& c : cases) {
    DCB d = at_19200;
    c.change(d);
    errno = 0;
    EXPECT_FALSE(SetCommState(h_, &d)) << c.what;
    EXPECT_EQ(GetLastError(), DWORD{EINVAL}) << c.what;
    termios after{};
    ASSERT_EQ(tcgetattr(pty_.master(), &after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << c.what;
    EXPECT_EQ(LineSpeed(pty_.master()), 19200u) << c.what;
  }
}

// A pty has no modem lines: TIOCMBIC fails there, yet dropping DTR and RTS
// on a line that has none is done, so the settings are not refused for it.
TEST_F(BackendTest, SettingsTakeOnALineWithoutModemLines) {
  int lines = 0;
  ASSERT_NE(ioctl(pty_.master(), TIOCMGET, &lines), 0);
  DCB d = LibraryDcb();
  d.BaudRate = 31250;  // no B constant
  EXPECT_TRUE(SetCommState(h_, &d));
  EXPECT_EQ(LineSpeed(pty_.master()), 31250u);
  DCB read_back{};
  ASSERT_TRUE(GetCommState(h_, &read_back));
  EXPECT_EQ(read_back.BaudRate, 31250u);
  EXPECT_EQ(read_back.ByteSize, 8);
  EXPECT_EQ(read_back.Parity, NOPARITY);
  EXPECT_EQ(read_back.StopBits, ONESTOPBIT);
}

TEST_F(BackendTest, AGoneDeviceFailsEveryCallAtOnceUntilClosed) {
  pty_.CloseMaster();
  StartStallWatch();
  char c;
  DWORD n = 1;
  TimedCall span{};
  span.start_ms = WatchNowMs();
  EXPECT_FALSE(ReadFile(h_, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD{EIO});
  EXPECT_EQ(n, 0u);
  for (const HandleCall& call : kHandleCalls) {
    errno = 0;
    EXPECT_FALSE(call.call(h_)) << call.name;
    EXPECT_EQ(GetLastError(), DWORD{EIO}) << call.name;
  }
  // Each of these would wait 12 ms or more on a live but silent line.
  span.end_ms = WatchNowMs();
  EXPECT_TRUE(InTime(span.end_ms - span.start_ms < 12.0, span,
                     "the calls on a gone device"));
  EXPECT_TRUE(CloseHandle(h_));
  h_ = INVALID_HANDLE_VALUE;
}

}  // namespace
}  // namespace pelcor::test
