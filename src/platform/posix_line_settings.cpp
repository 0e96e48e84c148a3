// The line settings of the POSIX backend, between DCB and termios
// (posix_line_settings.h).
#include "platform/posix_line_settings.h"

#include <termios.h>

#include <cstdint>

namespace pelcor::os::posix {

namespace {

// The DCB's parity and stop-bit values beyond those of win32_records.h.
constexpr BYTE kOddParity = 1, kEvenParity = 2, kMarkParity = 3,
               kSpaceParity = 4;
constexpr BYTE kOne5StopBits = 1, kTwoStopBits = 2;

#ifdef CMSPAR
constexpr tcflag_t kMarkSpaceParity = CMSPAR;
#else
constexpr tcflag_t kMarkSpaceParity = 0;  // no mark or space parity here
#endif

// The settings that a driver may quietly refuse; SetCommState reads them
// back and fails when they did not take.
constexpr tcflag_t kFramingBits =
    CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS | kMarkSpaceParity;
// How far the driver's speed may lie from the one asked for (in parts per
// thousand) and still count as that speed: what a UART at the other end
// takes in without framing errors.
constexpr std::int64_t kSpeedTolerancePermille = 30;

}  // namespace

bool ModeOfDcb(const DCB& dcb, TtyMode* mode) {
  if (dcb.BaudRate == 0 || dcb.fOutxDsrFlow || dcb.fDsrSensitivity ||
      dcb.fDtrControl > kDtrControlEnable || dcb.fRtsControl > 2 || dcb.fNull ||
      dcb.fErrorChar || dcb.fAbortOnError) {
    return false;
  }
  tcflag_t cflag = CREAD | CLOCAL;
  switch (dcb.ByteSize) {
    case 5:
      cflag |= CS5;
      break;
    case 6:
      cflag |= CS6;
      break;
    case 7:
      cflag |= CS7;
      break;
    case 8:
      cflag |= CS8;
      break;
    default:
      return false;
  }
  switch (dcb.Parity) {
    case NOPARITY:
      break;
    case kOddParity:
      cflag |= PARENB | PARODD;
      break;
    case kEvenParity:
      cflag |= PARENB;
      break;
    case kMarkParity:
    case kSpaceParity:
      if (kMarkSpaceParity == 0) return false;
      cflag |= PARENB | kMarkSpaceParity;
      if (dcb.Parity == kMarkParity) cflag |= PARODD;
      break;
    default:
      return false;
  }
  switch (dcb.StopBits) {
    case ONESTOPBIT:
      break;
    case kOne5StopBits:  // a UART sends 1.5 stop bits for "two" at 5 bits
      if (dcb.ByteSize != 5) return false;
      cflag |= CSTOPB;
      break;
    case kTwoStopBits:
      cflag |= CSTOPB;
      break;
    default:
      return false;
  }
  if (dcb.fOutxCtsFlow || dcb.fRtsControl == kRtsControlHandshake) {
    cflag |= CRTSCTS;
  }
  tcflag_t iflag = 0;
  if (dcb.fParity) iflag |= INPCK;
  if (dcb.fOutX) iflag |= IXON;
  if (dcb.fInX) iflag |= IXOFF;

  mode->iflag = static_cast<std::uint32_t>(iflag);
  mode->oflag = 0;
  mode->lflag = 0;
  mode->cflag = static_cast<std::uint32_t>(cflag);
  mode->vmin = 0;
  mode->vtime = 0;
  mode->speed = dcb.BaudRate;
  return true;
}

bool DriverTook(const TtyMode& asked, const TtyMode& got) {
  if ((asked.cflag & kFramingBits) != (got.cflag & kFramingBits)) return false;
  const std::int64_t diff = std::int64_t{got.speed} - std::int64_t{asked.speed};
  const std::int64_t off = diff < 0 ? -diff : diff;
  return off * 1000 <= std::int64_t{asked.speed} * kSpeedTolerancePermille;
}

DCB DcbOfMode(const TtyMode& mode) {
  DCB out{};
  DCB* dcb = &out;
  const tcflag_t cflag = static_cast<tcflag_t>(mode.cflag);
  const tcflag_t iflag = static_cast<tcflag_t>(mode.iflag);
  dcb->DCBlength = sizeof(DCB);
  dcb->BaudRate = mode.speed;
  dcb->fBinary = 1;
  dcb->fParity = (iflag & INPCK) != 0;
  dcb->fOutxCtsFlow = (cflag & CRTSCTS) != 0;
  dcb->fRtsControl = (cflag & CRTSCTS) ? kRtsControlHandshake : 0;
  dcb->fOutX = (iflag & IXON) != 0;
  dcb->fInX = (iflag & IXOFF) != 0;
  switch (cflag & CSIZE) {
    case CS5:
      dcb->ByteSize = 5;
      break;
    case CS6:
      dcb->ByteSize = 6;
      break;
    case CS7:
      dcb->ByteSize = 7;
      break;
    default:
      dcb->ByteSize = 8;
      break;
  }
  if (cflag & PARENB) {
    const bool odd = cflag & PARODD;
    if (cflag & kMarkSpaceParity) {
      dcb->Parity = odd ? kMarkParity : kSpaceParity;
    } else {
      dcb->Parity = odd ? kOddParity : kEvenParity;
    }
  }
  if (cflag & CSTOPB) {
    dcb->StopBits = dcb->ByteSize == 5 ? kOne5StopBits : kTwoStopBits;
  }
  dcb->XonChar = static_cast<char>(mode.vstart);
  dcb->XoffChar = static_cast<char>(mode.vstop);
  return out;
}

}  // namespace pelcor::os::posix
