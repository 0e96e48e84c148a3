// The POSIX backend's terminal settings on Linux (termios2): every rate
// that has a B constant goes as that constant, as plain termios reads it
// back (stty, the far end of a pseudo-terminal), for output and input
// alike; any other rate goes as the number itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix_tty.h"
#include "pty_support.h"

namespace pelcor::test {
namespace {

class BackendTtySpeedsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd_, 0) << std::strerror(errno);
    ASSERT_EQ(os::posix::GetTtyMode(fd_, &mode_), 0);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  BarePty pty_;
  int fd_ = -1;
  os::posix::TtyMode mode_{};
};

TEST_F(BackendTtySpeedsTest, ARateWithABConstantGoesAsThatConstant) {
  const struct {
    std::uint32_t rate;
    speed_t code;
  } rates[] = {
      {50, B50},           {75, B75},           {110, B110},
      {134, B134},         {150, B150},         {200, B200},
      {300, B300},         {600, B600},         {1200, B1200},
      {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},     {115200, B115200},   {230400, B230400},
      {460800, B460800},   {500000, B500000},   {576000, B576000},
      {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
      {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& r : rates) {
    mode_.speed = r.rate;
    ASSERT_EQ(os::posix::SetTtyMode(fd_, mode_), 0) << r.rate;
    termios t{};
    ASSERT_EQ(tcgetattr(fd_, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), r.code) << r.rate;
    EXPECT_EQ(cfgetispeed(&t), r.code) << r.rate;
    os::posix::TtyMode back{};
    ASSERT_EQ(os::posix::GetTtyMode(fd_, &back), 0);
    EXPECT_EQ(back.speed, r.rate);
  }
}

TEST_F(BackendTtySpeedsTest, AnyOtherRateGoesAsItsNumber) {
  for (const std::uint32_t rate : {51u, 1201u, 250000u, 9601u}) {
    mode_.speed = rate;
    ASSERT_EQ(os::posix::SetTtyMode(fd_, mode_), 0) << rate;
    os::posix::TtyMode back{};
    ASSERT_EQ(os::posix::GetTtyMode(fd_, &back), 0);
    EXPECT_EQ(back.speed, rate);
    termios t{};
    ASSERT_EQ(tcgetattr(fd_, &t), 0);
    // Not any B constant's value: the kernel's "other" code.
    EXPECT_EQ(cfgetospeed(&t), speed_t{CBAUDEX}) << rate;
  }
}

// The settings say nothing of the speed but in `speed`: no speed bits come
// back in the flags, and none the caller leaves in them go to the driver.
TEST_F(BackendTtySpeedsTest, SpeedBitsStayOutOfTheFlags) {
  constexpr std::uint32_t kSpeedBits = CBAUD | 002003600000;  // and CIBAUD
  mode_.speed = 9600;
  mode_.cflag |= B38400 | (B38400 << 16);  // stale bits for 38400 bit/s
  ASSERT_EQ(os::posix::SetTtyMode(fd_, mode_), 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd_, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), speed_t{B9600});
  os::posix::TtyMode back{};
  ASSERT_EQ(os::posix::GetTtyMode(fd_, &back), 0);
  EXPECT_EQ(back.cflag & kSpeedBits, 0u);
  EXPECT_EQ(back.speed, 9600u);
}

TEST(BackendTtySpeeds, NotATerminalIsMinusOneWithItsErrno) {
  const int fd = open("/dev/null", O_RDWR);
  ASSERT_GE(fd, 0);
  os::posix::TtyMode mode{};
  errno = 0;
  EXPECT_EQ(os::posix::GetTtyMode(fd, &mode), -1);
  EXPECT_EQ(errno, ENOTTY);
  errno = 0;
  EXPECT_EQ(os::posix::SetTtyMode(fd, mode), -1);
  EXPECT_EQ(errno, ENOTTY);
  close(fd);
}

}  // namespace
}  // namespace pelcor::test
