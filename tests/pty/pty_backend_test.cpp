// The POSIX serial services on their own, over bare pseudo-terminals whose
// master side the test holds: what the library's calls cannot show from
// outside (error codes, handles it never opened, port names, refused
// settings, a device that has gone).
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

#include "backend_port.h"
#include "line_oracle.h"
#include "platform/posix_port_names.h"
#include "platform/serial.h"
#include "pty_support.h"
#include "stall_watch.h"

namespace pelcor::test {
namespace {

using namespace pelcor::os;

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
  errno = 0;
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
