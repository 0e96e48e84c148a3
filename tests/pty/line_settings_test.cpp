// The POSIX backend's translation between a DCB and terminal settings, on
// its own: every framing, flow control and refusal that SetCommState can be
// asked for, checked against the flags of <termios.h>, and GetCommState's
// way back. The library itself only ever asks for 8N1 without flow control;
// a host's own use of the backend (and a driver that reports what it took)
// can reach the rest.
#include <gtest/gtest.h>
#include <termios.h>

#include <functional>
#include <string>

#include "platform/posix_line_settings.h"

namespace pelcor::test {
namespace {

using os::DCB;
using os::posix::TtyMode;

// The DCB's values, as Win32 numbers them.
constexpr int kOdd = 1, kEven = 2, kMark = 3, kSpace = 4;
constexpr int kOneAndAHalf = 1, kTwo = 2;

// Builds a DCB with only the speed and framing set and every flag zero, so a case gets flow
// control only through With.
DCB Dcb(std::uint32_t baud, int bits, int parity, int stop) {
  DCB d{};
  d.BaudRate = baud;
  d.ByteSize = static_cast<os::BYTE>(bits);
  d.Parity = static_cast<os::BYTE>(parity);
  d.StopBits = static_cast<os::BYTE>(stop);
  return d;
}

// One case: a DCB and the termios flags it must become; cflag leaves out CREAD | CLOCAL, which the
// check adds to every case.
struct Translation {
  const char* what;
  DCB dcb;
  std::uint32_t cflag;  // besides CREAD | CLOCAL
  std::uint32_t iflag;
};

// Changes a copy, so the shared n81 stays plain 8N1 for the cases after it.
DCB With(DCB d, const std::function<void(DCB&)>& change) {
  change(d);
  return d;
}

TEST(BackendLineSettings, EachFramingAndFlowControlBecomesItsTermiosFlags) {
  const DCB n81 = Dcb(9600, 8, 0, 0);
  // Mark parity becomes CMSPAR | PARODD and space CMSPAR alone; 1.5 stop bits at 5 data bits
  // becomes CSTOPB, the same flag as two stop bits at other sizes.
  const Translation cases[] = {
      {"8N1", n81, CS8, 0},
      {"7E1", Dcb(9600, 7, kEven, 0), CS7 | PARENB, 0},
      {"7O1", Dcb(9600, 7, kOdd, 0), CS7 | PARENB | PARODD, 0},
      {"6N2", Dcb(9600, 6, 0, kTwo), CS6 | CSTOPB, 0},
      {"5N1.5", Dcb(9600, 5, 0, kOneAndAHalf), CS5 | CSTOPB, 0},
      {"8M1", Dcb(9600, 8, kMark, 0), CS8 | PARENB | CMSPAR | PARODD, 0},
      {"8S1", Dcb(9600, 8, kSpace, 0), CS8 | PARENB | CMSPAR, 0},
      {"CTS flow", With(n81, [](DCB& d) { d.fOutxCtsFlow = 1; }), CS8 | CRTSCTS,
       0},
      {"RTS handshake", With(n81, [](DCB& d) { d.fRtsControl = 2; }),
       CS8 | CRTSCTS, 0},
      {"parity checked", With(n81, [](DCB& d) { d.fParity = 1; }), CS8, INPCK},
      {"XON/XOFF out", With(n81, [](DCB& d) { d.fOutX = 1; }), CS8, IXON},
      {"XON/XOFF in", With(n81, [](DCB& d) { d.fInX = 1; }), CS8, IXOFF},
  };
  for (const Translation& c : cases) {
    // oflag, lflag, vmin and vtime start non-zero so that the zero checks below show ModeOfDcb
    // writes them rather than leaving them as they were.
    TtyMode mode{};
    mode.oflag = mode.lflag = 0xFFFF;
    mode.vmin = mode.vtime = 9;
    ASSERT_TRUE(os::posix::ModeOfDcb(c.dcb, &mode)) << c.what;
    EXPECT_EQ(mode.cflag, c.cflag | CREAD | CLOCAL) << c.what;
    EXPECT_EQ(mode.iflag, c.iflag) << c.what;
    // Raw bytes, and reads that never wait in the driver.
    EXPECT_EQ(mode.oflag, 0u) << c.what;
    EXPECT_EQ(mode.lflag, 0u) << c.what;
    EXPECT_EQ(mode.vmin, 0) << c.what;
    EXPECT_EQ(mode.vtime, 0) << c.what;
    EXPECT_EQ(mode.speed, 9600u) << c.what;

    // And back, as GetCommState reports it.
    mode.vstart = 0x11;
    // vstart and vstop are filled by hand; the XonChar and XoffChar checks show DcbOfMode copies
    // them from these fields.
    mode.vstop = 0x13;
    const DCB back = os::posix::DcbOfMode(mode);
    EXPECT_EQ(back.DCBlength, sizeof(DCB)) << c.what;
    EXPECT_EQ(back.BaudRate, 9600u) << c.what;
    EXPECT_EQ(back.fBinary, 1u) << c.what;
    // Coming back from CS5 | CSTOPB must still give kOneAndAHalf, because the check compares with
    // the DCB the case started from.
    EXPECT_EQ(back.ByteSize, c.dcb.ByteSize) << c.what;
    EXPECT_EQ(back.Parity, c.dcb.Parity) << c.what;
    EXPECT_EQ(back.StopBits, c.dcb.StopBits) << c.what;
    EXPECT_EQ(back.fParity, c.dcb.fParity) << c.what;
    EXPECT_EQ(back.fOutX, c.dcb.fOutX) << c.what;
    EXPECT_EQ(back.fInX, c.dcb.fInX) << c.what;
    // CTS flow and the RTS handshake both become CRTSCTS alone, so the way back cannot tell them
    // apart: either comes back with fOutxCtsFlow 1 and fRtsControl 2.
    const bool handshake = (c.cflag & CRTSCTS) != 0;
    EXPECT_EQ(back.fOutxCtsFlow, handshake ? 1u : 0u) << c.what;
    EXPECT_EQ(back.fRtsControl, handshake ? 2u : 0u) << c.what;
    EXPECT_EQ(back.XonChar, 0x11) << c.what;
    EXPECT_EQ(back.XoffChar, 0x13) << c.what;
  }
}

// Each of these DCBs makes ModeOfDcb return false. Against the table above, 1.5 stop bits is
// refused at 8 data bits and accepted at 5.
TEST(BackendLineSettings, WhatTermiosCannotExpressIsRefused) {
  const DCB n81 = Dcb(9600, 8, 0, 0);
  const std::pair<const char*, DCB> refused[] = {
      {"speed 0 (a hang-up)", Dcb(0, 8, 0, 0)},
      {"9 data bits", Dcb(9600, 9, 0, 0)},
      {"4 data bits", Dcb(9600, 4, 0, 0)},
      {"parity 5", Dcb(9600, 8, 5, 0)},
      {"stop bits 3", Dcb(9600, 8, 0, 3)},
      {"1.5 stop bits at 8 bits", Dcb(9600, 8, 0, kOneAndAHalf)},
      {"DSR flow", With(n81, [](DCB& d) { d.fOutxDsrFlow = 1; })},
      {"DSR sensitivity", With(n81, [](DCB& d) { d.fDsrSensitivity = 1; })},
      {"DTR handshake", With(n81, [](DCB& d) { d.fDtrControl = 2; })},
      {"RTS toggle", With(n81, [](DCB& d) { d.fRtsControl = 3; })},
      {"null stripping", With(n81, [](DCB& d) { d.fNull = 1; })},
      {"error character", With(n81, [](DCB& d) { d.fErrorChar = 1; })},
      {"abort on error", With(n81, [](DCB& d) { d.fAbortOnError = 1; })},
  };
  for (const auto& [what, dcb] : refused) {
    TtyMode mode{};
    EXPECT_FALSE(os::posix::ModeOfDcb(dcb, &mode)) << what;
  }
  // DTR and RTS simply on are fine.
  TtyMode mode{};
  // Control value 1 for DTR and RTS together is accepted; in these tables, only the handshake
  // value 2 for DTR and the toggle value 3 for RTS are refused.
  EXPECT_TRUE(os::posix::ModeOfDcb(
      With(n81, [](DCB& d) { d.fDtrControl = d.fRtsControl = 1; }), &mode));
}

// DriverTook compares the mode asked with the one the driver reports. Worked bounds: for 9600,
// 9888 and 9312 are taken but 9889 and 9311 are not; for 115200, 118656 is taken and 118657 is
// not.
TEST(BackendLineSettings, TheDriverTookTheFramingAndASpeedWithin3Percent) {
  const std::uint32_t n81 = CS8 | CREAD | CLOCAL;
  struct Case {
    const char* what;
    std::uint32_t asked, cflag, speed;
    bool took;
  };
  // 3% of 9600 is 288; of 115200, 3456.
  const Case cases[] = {
      {"as asked", 9600, n81, 9600, true},
      {"288 fast", 9600, n81, 9888, true},
      {"289 fast", 9600, n81, 9889, false},
      {"288 slow", 9600, n81, 9312, true},
      {"289 slow", 9600, n81, 9311, false},
      {"3456 fast", 115200, n81, 118656, true},
      {"3457 fast", 115200, n81, 118657, false},
      {"other bits than the framing", 9600, CS8, 9600, true},
      {"7 bits kept", 9600, CS7 | CREAD | CLOCAL, 9600, false},
      {"parity added", 9600, n81 | PARENB, 9600, false},
      {"odd added", 9600, n81 | PARODD, 9600, false},
      {"two stop bits", 9600, n81 | CSTOPB, 9600, false},
      {"hardware flow", 9600, n81 | CRTSCTS, 9600, false},
      {"mark or space", 9600, n81 | CMSPAR, 9600, false},
  };
  // got starts as a copy of asked, so only cflag and speed differ. The case with cflag CS8 alone,
  // without CREAD | CLOCAL, still counts as taken: of the cflag bits, the cases that fail each
  // change the data size, parity, odd parity, stop bits, CRTSCTS or CMSPAR.
  for (const Case& c : cases) {
    TtyMode asked{};
    asked.cflag = n81;
    asked.speed = c.asked;
    TtyMode got = asked;
    got.cflag = c.cflag;
    got.speed = c.speed;
    EXPECT_EQ(os::posix::DriverTook(asked, got), c.took) << c.what;
  }
}

}  // namespace
}  // namespace pelcor::test
