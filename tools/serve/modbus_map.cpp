// The Modbus map of `pelcor serve` (modbus_map.h).
#include "tools/serve/modbus_map.h"

#include <algorithm>

namespace pelcor::serve::modbus_map {

namespace {

// The protocol's limits on one request's quantity.
constexpr int kMostReadBits = 2000;
constexpr int kMostReadRegisters = 125;
// 1968 coils and 123 registers both come to 246 bytes, which fits the one-byte byte count of a
// write request.
constexpr int kMostWrittenBits = 1968;
constexpr int kMostWrittenRegisters = 123;

// Big-endian: the bytes 0x01 0x02 give 258.
int Word(const std::uint8_t* bytes) { return (bytes[0] << 8) | bytes[1]; }

WriteRequest Refuse(Exception why) {
  WriteRequest w;
  w.refused = why;
  return w;
}

WriteRequest Make(int port, WriteKind kind, std::int32_t value) {
  WriteRequest w;
  w.port = port;
  w.kind = kind;
  w.value = value;
  return w;
}

WriteRequest ToCoils(int address, int count, bool on) {
  // Only one coil per request, since several coils would cover several ports; addresses 0 to 3 are
  // ports 1 to 4, and address 4 is refused.
  if (count != 1 || address >= kCoils) return Refuse(kIllegalAddress);
  WriteRequest w = Make(address + 1, WriteKind::kClear, 0);
  // A coil written 0 sends nothing to the device, yet it is still answered.
  w.nothing = !on;
  return w;
}

// `words`: `count` big-endian registers. A 32-bit value takes both
// registers of its pair in one request, high word first, so that a PLC
// never makes the device take half of a new value.
WriteRequest ToRegisters(int address, int count, const std::uint8_t* words) {
  // Addresses 32 to 35 are the multipliers of ports 1 to 4, so address 34 is port 3. The raw word
  // is passed on, and Gateway::Submit() refuses a value like 3 as kBadValue.
  if (count == 1 && address >= kMultiplierRegister &&
      address < kMultiplierRegister + kPorts) {
    return Make(address - kMultiplierRegister + 1, WriteKind::kMultiplier,
                Word(words));
  }
  struct Pairs {
    int first;
    WriteKind kind;
  };
  for (const Pairs pairs : {Pairs{kPresetRegister, WriteKind::kPreset},
                            Pairs{kCompareRegister, WriteKind::kCompare}}) {
    const int offset = address - pairs.first;
    // The offset must be even and below 8. Preset address 4 with count 2 gives offset 4, port 3;
    // address 5 is odd and would straddle two pairs, so it is refused, as is a count of 1 on any
    // pair.
    if (count == 2 && offset >= 0 && offset < 2 * kPorts && offset % 2 == 0) {
      // High word first: the words 0xFFFF 0xFFFE make 0xFFFFFFFE, which is -2 as a signed value.
      const std::uint32_t bits =
          (static_cast<std::uint32_t>(Word(words)) << 16) | Word(words + 2);
      return Make(offset / 2 + 1, pairs.kind, static_cast<std::int32_t>(bits));
    }
  }
  return Refuse(kIllegalAddress);
}

std::uint16_t Saturated(std::int64_t value) {
  // A negative age gives 0, and 70000 gives 65535.
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, 65535));
}

}  // namespace

bool IsRead(int function) {
  return function == kReadCoils || function == kReadDiscreteInputs ||
         function == kReadHoldingRegisters || function == kReadInputRegisters;
}

bool IsWrite(int function) {
  return function == kWriteCoil || function == kWriteRegister ||
         function == kWriteCoils || function == kWriteRegisters;
}

bool ReadQuantityAllowed(int function, int quantity) {
  const bool bits = function == kReadCoils || function == kReadDiscreteInputs;
  // A quantity of 0 is refused; coils and discrete inputs allow up to 2000, and every other
  // function up to 125.
  return quantity >= 1 &&
         quantity <= (bits ? kMostReadBits : kMostReadRegisters);
}

void FillInputs(const Snapshot& s, std::int64_t now_ms,
                std::uint8_t discrete_inputs[kDiscreteInputs],
                std::uint16_t input_registers[kInputRegisters]) {
  for (int i = 0; i < kPorts; ++i) {
    const PortReading& r = s.port[i];
    // Reads 0 when the port does not report its modem lines, whatever `compare` holds.
    discrete_inputs[kCompareInput + i] = r.compare_known && r.compare;
    discrete_inputs[kServedInput + i] = r.served;
    // An unserved port always shows 0 here, whatever `answering` holds.
    discrete_inputs[kAnswersInput + i] = r.served && r.answering;
    // A count of -1 becomes 0xFFFFFFFF, split into the words 0xFFFF and 0xFFFF.
    const auto bits = static_cast<std::uint32_t>(r.count);
    input_registers[kCountRegister + 2 * i] =
        static_cast<std::uint16_t>(bits >> 16);
    input_registers[kCountRegister + 2 * i + 1] =
        static_cast<std::uint16_t>(bits & 0xFFFF);
    input_registers[kAgeRegister + i] =
        r.have_count ? Saturated(now_ms - r.count_read_ms) : kAgeUnknown;
    input_registers[kMissedRegister + i] =
        static_cast<std::uint16_t>(r.missed_polls & 0xFFFF);
  }
  input_registers[kIntervalRegister] = Saturated(s.interval_ms);
}

WriteRequest TakeWrite(const std::uint8_t* pdu, int length) {
  // Every write PDU has at least a function code, an address and a value or quantity: 5 bytes.
  if (length < 5) return Refuse(kIllegalValue);
  const int function = pdu[0];
  const int address = Word(pdu + 1);
  const int word = Word(pdu + 3);  // the value, or the quantity
  switch (function) {
    case kWriteCoil:
      if (word != 0xFF00 && word != 0) return Refuse(kIllegalValue);
      return ToCoils(address, 1, word != 0);
    case kWriteRegister:
      return ToRegisters(address, 1, pdu + 3);
    case kWriteCoils:
    case kWriteRegisters: {
      const bool coils = function == kWriteCoils;
      const int most = coils ? kMostWrittenBits : kMostWrittenRegisters;
      // 10 coils take (10 + 7) / 8 = 2 bytes, and 2 registers take 4 bytes.
      const int bytes = coils ? (word + 7) / 8 : 2 * word;
      // The byte count at pdu[5] must match the quantity, and that many data bytes must be
      // present.
      if (word < 1 || word > most || length < 6 || pdu[5] != bytes ||
          length < 6 + bytes) {
        return Refuse(kIllegalValue);
      }
      // Only the first coil's bit is read, because ToCoils() refuses any count other than 1.
      return coils ? ToCoils(address, word, (pdu[6] & 1) != 0)
                   : ToRegisters(address, word, pdu + 6);
    }
    default:
      return Refuse(kIllegalFunction);
  }
}

void Remember(const WriteRequest& w,
              std::uint16_t holding_registers[kHoldingRegisters]) {
  // Refused requests and coils written 0 leave the registers as they are.
  if (w.refused != kNone || w.nothing) return;
  const int i = w.port - 1;
  const auto bits = static_cast<std::uint32_t>(w.value);
  switch (w.kind) {
    case WriteKind::kPreset:
    case WriteKind::kCompare: {
      const int first =
          (w.kind == WriteKind::kPreset ? kPresetRegister : kCompareRegister) +
          2 * i;
      // Stored in the same high-word-first layout that ToRegisters() reads, so a read shows what
      // was written: -2 becomes 0xFFFF, 0xFFFE.
      holding_registers[first] = static_cast<std::uint16_t>(bits >> 16);
      holding_registers[first + 1] = static_cast<std::uint16_t>(bits & 0xFFFF);
      break;
    }
    case WriteKind::kMultiplier:
      holding_registers[kMultiplierRegister + i] =
          static_cast<std::uint16_t>(bits);
      break;
    // A clear has no holding register to show.
    case WriteKind::kClear:
      break;
  }
}

Exception ExceptionFor(Outcome outcome) {
  switch (outcome) {
    case Outcome::kDone:
      return kNone;
    case Outcome::kBadValue:
      return kIllegalValue;
    case Outcome::kNoAnswer:
      return kTargetFailed;
    case Outcome::kNotServed:
      return kPathUnavailable;
    case Outcome::kBusy:
      return kDeviceBusy;
    case Outcome::kWritesOff:
      // Answered as an illegal function, in line with the server refusing write functions outright
      // when writes are off.
      return kIllegalFunction;
    case Outcome::kStopping:
      return kDeviceFailure;
  }
  return kDeviceFailure;
}

}  // namespace pelcor::serve::modbus_map
