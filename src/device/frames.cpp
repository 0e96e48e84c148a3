// The device's frames built in TransmitArea, the code lookups, the count
// decoder.
#include "device/frames.h"

#include <initializer_list>

#include "base/line_facts.h"
#include "base/module_state.h"

namespace pelcor::device {

namespace {

// Writes `bytes` into TransmitArea from `at` on; gives the offset after them.
std::uint32_t Put(std::uint32_t at, std::initializer_list<std::uint8_t> bytes) {
  // Bytes go in order from `at` with no bounds check, so the caller's frame must fit TransmitArea;
  // the result is also the frame's length whenever `at` starts at 0.
  for (std::uint8_t b : bytes) TransmitArea[at++] = b;
  return at;
}

// Byte `index` (0 lowest) of the value's two's-complement bits, for example -2 gives 0xFE at index
// 0 and 0xFF at index 3; the unsigned cast keeps the shift from copying the sign bit.
std::uint8_t ByteOf(std::int32_t value, int index) {
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >>
                                   (8 * index));
}

// StartLoad, then one DataFrame for each of bits 0-7, 8-15 and 16-23; bits
// 24-31 have no place in the device's 24-bit load register.
std::uint32_t PutLoad(std::uint32_t at, std::int32_t value) {
  // Eight bytes in all, so PutLoad(2, v) returns 10.
  return Put(at, {ControlLead, StartLoad, DataLead, ByteOf(value, 0), DataLead,
                  ByteOf(value, 1), DataLead, ByteOf(value, 2)});
}

struct CodeRow {
  std::int32_t key;
  std::uint8_t code;
};

#define PELCOR_SPEED_ROW(speed, code) {speed, code},
// One row for each (speed, code) pair that PELCOR_LINE_SPEEDS lists, so a speed missing from that
// list has no code and ChangeBaud refuses it.
constexpr CodeRow kSpeedCodes[] = {PELCOR_LINE_SPEEDS(PELCOR_SPEED_ROW)};
#undef PELCOR_SPEED_ROW

// Only the multipliers 0, 1, 2 and 4 have a control byte; 3 or any other value finds no row, and
// SetMultiplier returns false without sending.
constexpr CodeRow kMultiplierControls[] = {
    {0, 0xC0}, {1, 0xC1}, {2, 0xC2}, {4, 0xC3}};

template <std::size_t N>
std::optional<std::uint8_t> Lookup(const CodeRow (&rows)[N], std::int32_t key) {
  for (const CodeRow& row : rows) {
    // A linear scan where the first matching row wins.
    if (row.key == key) return row.code;
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t BuildCommand(std::uint8_t command) { return Put(0, {command}); }

std::uint32_t BuildSpeedCommand(std::uint8_t speed_code) {
  return Put(0, {SpeedLead, speed_code});
}

std::uint32_t BuildSetupCommand(std::int32_t setup_byte,
                                std::int32_t setup_value) {
  // Six bytes: the lead, the low byte of `setup_byte`, then all four bytes of `setup_value`,
  // lowest first.
  return Put(0, {SetupLead, ByteOf(setup_byte, 0), ByteOf(setup_value, 0),
                 ByteOf(setup_value, 1), ByteOf(setup_value, 2),
                 ByteOf(setup_value, 3)});
}

std::uint32_t BuildControlFrame(std::uint8_t control) {
  return Put(0, {ControlLead, control});
}

std::uint32_t BuildPresetSequence(std::int32_t value) {
  // Clear (2 bytes), load (8), transfer (2): 12 bytes, so the result is 12.
  std::uint32_t at = Put(0, {ControlLead, ClearCount});
  at = PutLoad(at, value);
  return Put(at, {ControlLead, TransferToCount});
}

std::uint32_t BuildCompareSequence(std::int32_t value) {
  // The compare value takes the bare load, without the clear and transfer that a preset wraps
  // around it, so the frame is 8 bytes.
  return PutLoad(0, value);
}

std::optional<std::uint8_t> SpeedCode(std::int32_t speed) {
  return Lookup(kSpeedCodes, speed);
}

std::optional<std::uint8_t> MultiplierControl(std::int32_t multiplier) {
  return Lookup(kMultiplierControls, multiplier);
}

std::int32_t DecodeCount(const std::uint8_t* bytes) {
  // Four bytes, lowest first; the caller must supply at least four.
  const std::uint32_t u =
      std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
      std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  // Values from 0x80000000 up come out negative, for example FF FF FF FF gives -1.
  return static_cast<std::int32_t>(u);
}

}  // namespace pelcor::device
