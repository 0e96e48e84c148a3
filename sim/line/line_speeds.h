/*
 * The simulator's facts of the line, in one place for all of it (the model,
 * the device on a pseudo-terminal, the wire and the library that hosts
 * preload): the device's eight speeds with the SpeedCode that names each,
 * the speed it powers on at, and the time a byte takes on the wire.
 *
 * The simulator keeps these apart from the library's own (src/base/), and
 * never includes those: the simulated device is what the library is tested
 * against, so a wrong value in the library must not be mirrored here. Its
 * byte time is truncated to whole nanoseconds, where the library rounds up.
 * Plain C, for the preloaded library too.
 */
#ifndef PELCOR_SIM_LINE_LINE_SPEEDS_H
#define PELCOR_SIM_LINE_LINE_SPEEDS_H

#include <stdint.h>

/* The device's speeds in bit/s, each with its SpeedCode: X(speed, code). */
#define PELCOR_SIM_SPEEDS(X) \
  X(115200, 0x00)            \
  X(57600, 0x01)             \
  X(38400, 0x10)             \
  X(19200, 0x11)             \
  X(9600, 0x12)              \
  X(4800, 0x13)              \
  X(2400, 0x14)              \
  X(1200, 0x15)

/* The device's speed at power-on. */
#define PELCOR_SIM_POWER_ON_SPEED 9600u

/* A byte on the wire: a start bit, eight data bits and a stop bit. */
#define PELCOR_SIM_BITS_PER_BYTE 10u

/* One byte's time on the wire at `speed` bit/s, in whole nanoseconds,
 * truncated; 0 at speed 0 (the line is hung up, or its speed is not
 * known). */
static inline int64_t pelcor_sim_byte_ns(uint32_t speed) {
  return speed == 0
             ? 0
             : (int64_t)(PELCOR_SIM_BITS_PER_BYTE * 1000000000ull / speed);
}

#endif
