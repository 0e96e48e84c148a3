// The line settings of the POSIX backend, both ways between the Win32 record
// (DCB) and a terminal's settings (posix_tty.h): what GetCommState reports
// and SetCommState asks of the driver, and whether the driver took it.
#ifndef PELCOR_PLATFORM_POSIX_LINE_SETTINGS_H
#define PELCOR_PLATFORM_POSIX_LINE_SETTINGS_H

#include "base/win32_records.h"
#include "platform/posix_tty.h"

namespace pelcor::os::posix {

// The DCB's line-control values beyond those of base/win32_records.h.
inline constexpr DWORD kDtrControlEnable = 1;
inline constexpr DWORD kRtsControlEnable = 1;
inline constexpr DWORD kRtsControlHandshake = 2;

// A DCB as terminal settings: raw bytes, no waiting in read (VMIN = VTIME =
// 0: the deadlines are the backend's), the modem's carrier ignored, no
// hang-up on close. False for what termios cannot express, and for speed 0,
// which on a terminal means "hang up" rather than a rate.
bool ModeOfDcb(const DCB& dcb, TtyMode* mode);

// A terminal's settings as a DCB.
DCB DcbOfMode(const TtyMode& mode);

// Whether the driver took what was asked: the framing as set, the speed
// within tolerance. A pseudo-terminal, for one, keeps only 8 bits and no
// parity, whatever it is given.
bool DriverTook(const TtyMode& asked, const TtyMode& got);

}  // namespace pelcor::os::posix

#endif
