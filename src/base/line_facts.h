/*
 * The facts of the serial line between the PC and the device, each in one
 * place: the device's eight speeds with their codes, the speed every port
 * opens at, the bits a byte takes, the link timeouts and the reply windows
 * they make. The library and the pelcor command read them from here. C as
 * well as C++, so that any host-side tool can include it.
 *
 * The simulated device (sim/line/line_speeds.h), the tests' expectations
 * (tests/support/line_oracle.h and its Python twin) and the benchmark's
 * floors (bench/cases.h) keep their own copies on purpose: a wrong value
 * here must not be mirrored by what measures the library (CONTRIBUTING.md,
 * "Independent oracles").
 */
#ifndef PELCOR_BASE_LINE_FACTS_H
#define PELCOR_BASE_LINE_FACTS_H

#include <stdint.h>

/* The device's speeds in bit/s and the SpeedCode that names each, fastest
 * first: X(speed, code). */
#define PELCOR_LINE_SPEEDS(X) \
  X(115200, 0x00)             \
  X(57600, 0x01)              \
  X(38400, 0x10)              \
  X(19200, 0x11)              \
  X(9600, 0x12)               \
  X(4800, 0x13)               \
  X(2400, 0x14)               \
  X(1200, 0x15)

enum {
  /* Every port opens at this speed, and the device powers on at it. */
  PELCOR_OPENING_SPEED = 9600,
  /* The slowest of the device's speeds. */
  PELCOR_SLOWEST_SPEED = 1200,
  /* A byte on the line: start bit, 8 data bits, stop bit. */
  PELCOR_BITS_PER_BYTE = 10,
  /* The link timeouts in milliseconds: the interval between bytes and the
   * constant of reads and writes, and what each byte adds to those. */
  PELCOR_LINK_TIMEOUT_MS = 10,
  PELCOR_TIMEOUT_MS_PER_BYTE = 2,
  /* From this speed up the link timeouts are the fixed ones above; slower
   * ports stretch them with the byte time. */
  PELCOR_FIXED_TIMEOUTS_FROM_SPEED = 4800,
  /* The longest that a reply of one byte, and of four, is waited for from
   * PELCOR_FIXED_TIMEOUTS_FROM_SPEED up, and the quiet that ends a drain:
   * the constant plus the bytes' share. */
  PELCOR_ONE_BYTE_REPLY_MS =
      PELCOR_LINK_TIMEOUT_MS + PELCOR_TIMEOUT_MS_PER_BYTE,
  PELCOR_FOUR_BYTE_REPLY_MS =
      PELCOR_LINK_TIMEOUT_MS + 4 * PELCOR_TIMEOUT_MS_PER_BYTE
};

/* One byte's time on the line at `speed` bit/s (not 0), in nanoseconds,
 * rounded up: a wait for a byte to go never ends before it has. */
static inline int64_t pelcor_byte_time_ns(uint32_t speed) {
  const uint64_t bit_ns = (uint64_t)PELCOR_BITS_PER_BYTE * 1000000000u;
  return (int64_t)((bit_ns + speed - 1) / speed);
}

#endif
