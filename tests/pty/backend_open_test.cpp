// What an open port of the POSIX backend holds, and what its close gives
// back, over bare pseudo-terminals: the access asked for, exclusive mode,
// four ports at once, descriptor 0, no descriptor left behind, and the
// records and counts a caller may leave out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "backend_port.h"
#include "pty_support.h"

namespace pelcor::test {
namespace {

// Win32's share modes: 0 is an exclusive open.
constexpr DWORD kShareReadWrite = 0x1 | 0x2;

// How many descriptors this process holds.
int OpenDescriptors() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

HANDLE Open(const char* name, DWORD access, DWORD share) {
  return CreateFileA(name, access, share, nullptr, OPEN_EXISTING, 0, 0);
}

TEST(BackendOpen, TheDescriptorHasTheAccessAskedFor) {
  struct Case {
    DWORD access;
    int mode;
  };
  const Case cases[] = {{GENERIC_READ | GENERIC_WRITE, O_RDWR},
                        {GENERIC_READ, O_RDONLY},
                        {GENERIC_WRITE, O_WRONLY}};
  BarePty pty;
  PointPortAt(1, pty.slave_path());
  for (const Case& c : cases) {
    const HANDLE h = Open("COM1", c.access, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << std::strerror(errno);
    // The handle is the descriptor.
    EXPECT_EQ(fcntl(static_cast<int>(h), F_GETFL) & O_ACCMODE, c.mode)
        << std::hex << c.access;
    EXPECT_TRUE(CloseHandle(h));
  }
}

// Exclusive mode keeps other openers off the terminal while an unshared
// open holds it, and belongs to the terminal: the close must clear it.
TEST(BackendOpen, AnUnsharedOpenSetsExclusiveModeAndItsCloseClearsIt) {
  BarePty pty;
  PointPortAt(1, pty.slave_path());
  // The test's own descriptor keeps the terminal after the port closes.
  const int keep = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(keep, 0);
  for (DWORD share : {DWORD{0}, kShareReadWrite}) {
    const HANDLE h = Open("COM1", GENERIC_READ | GENERIC_WRITE, share);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << std::strerror(errno);
    int exclusive = -1;
    ASSERT_EQ(ioctl(keep, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, share == 0 ? 1 : 0) << "share " << share;
    EXPECT_TRUE(CloseHandle(h));
    ASSERT_EQ(ioctl(keep, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "share " << share;
  }
  close(keep);
}

TEST(BackendOpen, FourPortsOpenAtOnceAndAFifthIsRefused) {
  BarePty ptys[4];
  HANDLE handles[4];
  for (int port = 1; port <= 4; ++port) {
    handles[port - 1] = OpenAsTheLibraryDoes(ptys[port - 1].slave_path(), port);
    ASSERT_NE(handles[port - 1], INVALID_HANDLE_VALUE)
        << "COM" << port << ": " << std::strerror(errno);
  }
  const int held = OpenDescriptors();
  // A shared open of COM1 again would open, but for the table.
  EXPECT_EQ(Open("COM1", GENERIC_READ | GENERIC_WRITE, kShareReadWrite),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD{EMFILE});
  EXPECT_EQ(OpenDescriptors(), held);
  EXPECT_TRUE(CloseHandle(handles[3]));
  const HANDLE again =
      Open("COM1", GENERIC_READ | GENERIC_WRITE, kShareReadWrite);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(again));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(CloseHandle(handles[i]));
}

// A daemon that closed its standard input gets descriptor 0 for its port,
// whatever the last failed call of the host left in errno.
TEST(BackendOpen, APortOnDescriptorZeroWorks) {
  BarePty pty;
  const int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  close(0);
  errno = EINTR;
  const HANDLE h = OpenAsTheLibraryDoes(pty.slave_path());
  const int open_error = errno;
  ASSERT_EQ(h, HANDLE{0}) << std::strerror(open_error);
  ASSERT_EQ(write(pty.master(), "xy", 2), 2);
  usleep(5000);
  char got[2] = {};
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(h, got, 2, &n, nullptr));
  EXPECT_EQ(std::string(got, n), "xy");
  EXPECT_TRUE(CloseHandle(h));
  dup2(saved_stdin, 0);
  close(saved_stdin);
}

// A refused open and a closed port give back every descriptor: the
// terminal's and the port's deadline timer.
TEST(BackendOpen, NoDescriptorIsLeftBehind) {
  BarePty pty;
  const int held = OpenDescriptors();
  PointPortAt(1, "/dev/null");
  EXPECT_EQ(Open("COM1", GENERIC_READ | GENERIC_WRITE, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD{ENOTTY});
  EXPECT_EQ(OpenDescriptors(), held) << "after a path that is not a terminal";

  const int locker = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_EQ(flock(locker, LOCK_EX | LOCK_NB), 0);
  PointPortAt(1, pty.slave_path());
  EXPECT_EQ(Open("COM1", GENERIC_READ | GENERIC_WRITE, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenDescriptors(), held + 1) << "after a port held by another";
  close(locker);

  for (int round = 0; round < 3; ++round) {
    const HANDLE h = OpenAsTheLibraryDoes(pty.slave_path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << std::strerror(errno);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(OpenDescriptors(), held) << "after open and close " << round;
  }
}

// A host that starts another program must not hand it the port: the
// terminal's descriptor and the port's timer close on exec.
TEST_F(BackendTest, ThePortsDescriptorsCloseOnExec) {
  const std::vector<int> timers = TimerDescriptors();
  ASSERT_EQ(timers.size(), 1u);
  for (int fd : {static_cast<int>(h_), timers[0]}) {
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
}

TEST_F(BackendTest, EveryCallSucceedsOnAnOpenPortAndOnlyOnItsOwnHandle) {
  for (const HandleCall& c : kHandleCalls) {
    // A pseudo-terminal has no modem lines to report (ENOTTY).
    if (std::string(c.name) == "GetCommModemStatus") continue;
    EXPECT_EQ(c.call(h_), 1) << c.name;  // TRUE, as Win32's calls give it
  }
  // The descriptor's number with a high bit set is not the port.
  if constexpr (sizeof(HANDLE) > 4) {
    const HANDLE beyond = h_ + (HANDLE{1} << 32);
    for (const HandleCall& c : kHandleCalls) {
      errno = 0;
      EXPECT_FALSE(c.call(beyond)) << c.name;
      EXPECT_EQ(GetLastError(), DWORD{EBADF}) << c.name;
    }
  }
}

TEST_F(BackendTest, CountsAndRecordsTheCallerLeavesOutMayBeNull) {
  EXPECT_TRUE(WriteFile(h_, "AB", 2, nullptr, nullptr));
  char sent[4] = {};
  usleep(5000);
  EXPECT_EQ(read(pty_.master(), sent, sizeof sent), 2);
  EXPECT_STREQ(sent, "AB");
  FromDevice("xy");
  char got[2] = {};
  EXPECT_TRUE(ReadFile(h_, got, 2, nullptr, nullptr));
  EXPECT_EQ(std::string(got, 2), "xy");
  DWORD errors = 7;
  EXPECT_TRUE(ClearCommError(h_, &errors, nullptr));
  EXPECT_EQ(errors, 0u);
  COMSTAT stat{};
  EXPECT_TRUE(ClearCommError(h_, nullptr, &stat));
}

// Nothing is opened for overlapped I/O, so an overlapped call is refused;
// a refused call counts no bytes.
TEST_F(BackendTest, OverlappedCallsAndForeignHandlesCountNothing) {
  int overlapped = 0;
  struct Case {
    const char* what;
    HANDLE h;
    void* overlapped;
    DWORD error;
  };
  const Case cases[] = {
      {"overlapped", h_, &overlapped, EINVAL},
      {"a handle not opened here", HANDLE{-1}, nullptr, EBADF}};
  for (const Case& c : cases) {
    DWORD n = 9;
    errno = 0;
    EXPECT_FALSE(WriteFile(c.h, "A", 1, &n, c.overlapped)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_EQ(n, 0u) << c.what;
    n = 9;
    char b;
    errno = 0;
    EXPECT_FALSE(ReadFile(c.h, &b, 1, &n, c.overlapped)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_EQ(n, 0u) << c.what;
  }
  usleep(5000);
  int sent = -1;
  ASSERT_EQ(ioctl(pty_.master(), FIONREAD, &sent), 0);
  EXPECT_EQ(sent, 0);  // nothing went
}

TEST_F(BackendTest, ClearCommErrorCountsTheBytesWaiting) {
  for (const std::string bytes : {"", "a", "abc"}) {
    ASSERT_TRUE(PurgeComm(h_, PURGE_RXCLEAR));
    if (!bytes.empty()) FromDevice(bytes);
    DWORD errors = 5;
    COMSTAT stat{};
    stat.cbOutQue = 9;
    EXPECT_TRUE(ClearCommError(h_, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, bytes.size()) << '"' << bytes << '"';
    EXPECT_EQ(stat.cbOutQue, 0u);
    EXPECT_EQ(errors, 0u);
  }
}

// XON and XOFF characters go to the terminal with either direction of
// software flow control, and are left as they were without it.
TEST_F(BackendTest, FlowControlCharactersGoWithEitherDirection) {
  struct Case {
    bool out_x, in_x;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true},
                       Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << "out " << c.out_x << " in " << c.in_x);
    termios t{};
    ASSERT_EQ(tcgetattr(static_cast<int>(h_), &t), 0);
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    ASSERT_EQ(tcsetattr(static_cast<int>(h_), TCSANOW, &t), 0);
    DCB d = LibraryDcb();
    d.fOutX = c.out_x;
    d.fInX = c.in_x;
    d.XonChar = 0x05;
    d.XoffChar = 0x06;
    ASSERT_TRUE(SetCommState(h_, &d)) << std::strerror(errno);
    ASSERT_EQ(tcgetattr(static_cast<int>(h_), &t), 0);
    const bool either = c.out_x || c.in_x;
    EXPECT_EQ(t.c_cc[VSTART], either ? 0x05 : 0x11);
    EXPECT_EQ(t.c_cc[VSTOP], either ? 0x06 : 0x13);
  }
}

}  // namespace
}  // namespace pelcor::test
