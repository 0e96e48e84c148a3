// The Modbus map of `pelcor serve`, fixed so that a PLC programmer can write
// it down (docs/serve.md has it as one table): what each address means, the
// readings laid out for a read, and a write request taken apart into one
// gateway write or the exception that refuses it. No sockets and no
// libmodbus here: the map alone.
#ifndef PELCOR_TOOLS_SERVE_MODBUS_MAP_H
#define PELCOR_TOOLS_SERVE_MODBUS_MAP_H

#include <cstdint>

#include "tools/serve/gateway.h"

namespace pelcor::serve::modbus_map {

// Each table starts at address 0 (the PDU address; a PLC's reference
// number is usually one more). Addresses per port p = 1 to 4:
//   coils            p-1       write 1: clear COMp's count (reads 0)
//   discrete inputs  p-1       COMp's compare output (CTS)
//                    4+(p-1)   COMp is served
//                    8+(p-1)   COMp's device answered the last poll
//   input registers  2(p-1)    COMp's count, signed 32 bits, high word first
//                    8+(p-1)   age of that count in ms (65535: none, or older)
//                    12+(p-1)  polls COMp's device missed (wraps)
//                    16        the poll interval in ms
//   holding regs     2(p-1)    preset COMp's count (both words at once)
//                    16+2(p-1) load COMp's compare value (both words at once)
//                    32+(p-1)  COMp's multiplier: 0, 1, 2 or 4
inline constexpr int kCoils = 4;
inline constexpr int kDiscreteInputs = 12;
inline constexpr int kInputRegisters = 17;
inline constexpr int kHoldingRegisters = 36;

inline constexpr int kCompareInput = 0;
inline constexpr int kServedInput = 4;
inline constexpr int kAnswersInput = 8;
inline constexpr int kCountRegister = 0;
inline constexpr int kAgeRegister = 8;
inline constexpr int kMissedRegister = 12;
inline constexpr int kIntervalRegister = 16;
inline constexpr int kPresetRegister = 0;
inline constexpr int kCompareRegister = 16;
inline constexpr int kMultiplierRegister = 32;
inline constexpr std::uint16_t kAgeUnknown = 65535;

// The Modbus functions served, and the exception codes answered.
enum Function : std::uint8_t {
  kReadCoils = 1,
  kReadDiscreteInputs = 2,
  kReadHoldingRegisters = 3,
  kReadInputRegisters = 4,
  kWriteCoil = 5,
  kWriteRegister = 6,
  kWriteCoils = 15,
  kWriteRegisters = 16,
};
enum Exception : std::uint8_t {
  kNone = 0,
  kIllegalFunction = 1,
  kIllegalAddress = 2,
  kIllegalValue = 3,
  kDeviceFailure = 4,
  kDeviceBusy = 6,
  kPathUnavailable = 0x0A,
  kTargetFailed = 0x0B,
};

bool IsRead(int function);
bool IsWrite(int function);

// Whether a read's quantity is one the protocol allows (1 to 2000 bits, 1
// to 125 registers); the address range is checked against the table sizes
// when it is answered.
bool ReadQuantityAllowed(int function, int quantity);

// The readings as the discrete inputs and input registers show them at
// `now_ms` on the steady clock (the age of each count).
void FillInputs(const Snapshot& s, std::int64_t now_ms,
                std::uint8_t discrete_inputs[kDiscreteInputs],
                std::uint16_t input_registers[kInputRegisters]);

// A write request taken apart. One request makes at most one write: a
// request that covers half of a 32-bit pair, several ports or things, or
// an address outside the map is refused with kIllegalAddress.
struct WriteRequest {
  Exception refused = kNone;
  bool nothing = false;  // a coil written 0: answered, nothing is sent
  int port = 1;
  WriteKind kind = WriteKind::kClear;
  std::int32_t value = 0;
};

// `pdu` holds `length` bytes, the function code first.
WriteRequest TakeWrite(const std::uint8_t* pdu, int length);

// What the holding registers show once `w` was made.
void Remember(const WriteRequest& w,
              std::uint16_t holding_registers[kHoldingRegisters]);

// The exception that answers a write's outcome; kNone for kDone.
Exception ExceptionFor(Outcome outcome);

}  // namespace pelcor::serve::modbus_map

#endif
