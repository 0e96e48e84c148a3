// The line settings calls that the line library's tests make through the
// kernel's own structures: TCSETS* with struct termios, TCSETA* with struct
// termio, TCSETS2* with struct termios2 (any rate). Apart from the tests,
// because <asm/termbits.h> cannot share a file with <termios.h>.
#ifndef PELCOR_TESTS_HOST_PRELOAD_TERMIOS_H
#define PELCOR_TESTS_HOST_PRELOAD_TERMIOS_H

#include <cstdint>

namespace pelcor::test {

enum class SetRequest {
  kTcsets,
  kTcsetsw,
  kTcsetsf,
  kTcseta,
  kTcsetaw,
  kTcsetaf,
  kTcsets2,
  kTcsetsw2,
  kTcsetsf2,
};

// Sets the terminal behind `fd` to `speed` bits per second with `request`,
// keeping its other settings; the ioctl's result (-1 with errno on
// failure). The TCSETS and TCSETA forms take only speeds with a B constant.
int SetSpeedByIoctl(int fd, SetRequest request, std::uint32_t speed);

}  // namespace pelcor::test

#endif
