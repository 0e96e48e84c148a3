// The kernel's line settings calls for the line library's tests
// (host_preload_termios.h).
#include "host_preload_termios.h"

#include <asm/termbits.h>
#include <errno.h>
#include <sys/ioctl.h>

namespace pelcor::test {

namespace {

// The B constant of a speed, or 0 for one that has none here.
tcflag_t BaudConstant(std::uint32_t speed) {
  // Only these eight rates have a B constant. Any other rate, such as 250000, gives 0, which
  // SetSpeedByIoctl refuses for the forms other than termios2.
  switch (speed) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      return 0;
  }
}

// Reads the current settings first, so that only the speed fields change.
int SetTermios2(int fd, unsigned long request, std::uint32_t speed) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return -1;
  // Clears the output and input baud fields and marks both as BOTHER, so the kernel takes the
  // rates from c_ospeed and c_ispeed instead of a B constant.
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = t.c_ospeed = speed;
  return ioctl(fd, request, &t);
}

int SetTermios(int fd, unsigned long request, tcflag_t baud) {
  termios t{};
  if (ioctl(fd, TCGETS, &t) != 0) return -1;
  // Clears both baud fields and writes the B constant into the output field only.
  t.c_cflag = (t.c_cflag & ~(CBAUD | (CBAUD << IBSHIFT))) | baud;
  return ioctl(fd, request, &t);
}

// struct termio as <sys/ioctl.h> declares it: 16-bit flags.
int SetTermio(int fd, unsigned long request, tcflag_t baud) {
  termio t{};
  if (ioctl(fd, TCGETA, &t) != 0) return -1;
  // termio has 16-bit flags, so only the CBAUD field is cleared, and the cast keeps the result
  // within 16 bits.
  t.c_cflag = static_cast<unsigned short>((t.c_cflag & ~CBAUD) | baud);
  return ioctl(fd, request, &t);
}

}  // namespace

int SetSpeedByIoctl(int fd, SetRequest request, std::uint32_t speed) {
  const tcflag_t baud = BaudConstant(speed);
  // The termios2 forms carry the rate itself, while the others need a B constant. So 31250 with
  // kTcsetsw fails here with EINVAL before any ioctl is made.
  const bool termios2_form = request == SetRequest::kTcsets2 ||
                             request == SetRequest::kTcsetsw2 ||
                             request == SetRequest::kTcsetsf2;
  if (!termios2_form && baud == 0) {
    errno = EINVAL;
    return -1;
  }
  switch (request) {
    case SetRequest::kTcsets:
      return SetTermios(fd, TCSETS, baud);
    case SetRequest::kTcsetsw:
      return SetTermios(fd, TCSETSW, baud);
    case SetRequest::kTcsetsf:
      return SetTermios(fd, TCSETSF, baud);
    case SetRequest::kTcseta:
      return SetTermio(fd, TCSETA, baud);
    case SetRequest::kTcsetaw:
      return SetTermio(fd, TCSETAW, baud);
    case SetRequest::kTcsetaf:
      return SetTermio(fd, TCSETAF, baud);
    case SetRequest::kTcsets2:
      return SetTermios2(fd, TCSETS2, speed);
    case SetRequest::kTcsetsw2:
      return SetTermios2(fd, TCSETSW2, speed);
    case SetRequest::kTcsetsf2:
      return SetTermios2(fd, TCSETSF2, speed);
  }
  // Reached only for a request value outside the enumerators.
  errno = EINVAL;
  return -1;
}

}  // namespace pelcor::test
