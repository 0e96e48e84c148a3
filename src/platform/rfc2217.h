// Telnet with the COM-PORT-OPTION (RFC 854, 855, 2217), as a serial device
// server speaks it: the bytes a client sends (data with 0xFF doubled,
// option negotiation, COM-PORT commands) and a reader that splits a
// server's stream into data bytes and the commands between them. No system
// call here; the network port uses it, and the tests feed it bytes.
//
// Memory is bounded whatever a server sends: a subnegotiation keeps at most
// kMaxValue bytes of its value and drops the rest (marked as overlong).
#ifndef PELCOR_PLATFORM_RFC2217_H
#define PELCOR_PLATFORM_RFC2217_H

#include <cstddef>
#include <cstdint>

namespace pelcor::os::rfc2217 {

// Telnet's command bytes.
inline constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252,
                              kWill = 251, kSb = 250, kSe = 240;
// The options a client asks for.
inline constexpr std::uint8_t kBinary = 0, kComPortOption = 44;

// COM-PORT-OPTION commands from a client; a server's answer or notice to
// each is the same number plus kFromServer.
inline constexpr std::uint8_t kSetBaudRate = 1, kSetDataSize = 2,
                              kSetParity = 3, kSetStopSize = 4, kSetControl = 5,
                              kNotifyModemState = 7, kSetModemStateMask = 11,
                              kPurgeData = 12;
inline constexpr std::uint8_t kFromServer = 100;

// Values of SET-CONTROL, SET-PARITY, SET-STOPSIZE and PURGE-DATA.
inline constexpr std::uint8_t kNoFlowControl = 1, kDtrOn = 8, kDtrOff = 9,
                              kRtsOn = 11, kRtsOff = 12;
inline constexpr std::uint8_t kParityNone = 1, kParityOdd = 2, kParityEven = 3,
                              kParityMark = 4, kParitySpace = 5;
inline constexpr std::uint8_t kOneStopBit = 1, kTwoStopBits = 2,
                              kOneAndHalfStopBits = 3;
inline constexpr std::uint8_t kPurgeReceived = 1, kPurgeToSend = 2,
                              kPurgeBoth = 3;
// NOTIFY-MODEMSTATE's bits, which are Win32's MS_*_ON bits.
inline constexpr std::uint8_t kModemCts = 0x10;

// The longest value a COM-PORT command carries (SET-BAUDRATE's four bytes).
inline constexpr std::size_t kMaxValue = 4;
// The most bytes that EscapeData writes for `size` data bytes, and that
// ComPortCommand writes.
constexpr std::size_t EscapedRoom(std::size_t size) { return 2 * size; }
inline constexpr std::size_t kCommandRoom = 6 + 2 * kMaxValue;

// Writes `size` data bytes to `out` with each 0xFF doubled; returns how
// many bytes it wrote (at most EscapedRoom(size)).
std::size_t EscapeData(const std::uint8_t* data, std::size_t size,
                       std::uint8_t* out);
// Writes IAC verb option to `out` (3 bytes).
std::size_t Negotiation(std::uint8_t verb, std::uint8_t option,
                        std::uint8_t* out);
// Writes IAC SB COM-PORT-OPTION command value IAC SE to `out`, 0xFF in the
// value doubled; `size` at most kMaxValue. Returns the length.
std::size_t ComPortCommand(std::uint8_t command, const std::uint8_t* value,
                           std::size_t size, std::uint8_t* out);
// SET-BAUDRATE's value: the speed, most significant byte first.
void BaudRateValue(std::uint32_t speed, std::uint8_t (&value)[4]);
std::uint32_t BaudRateOf(const std::uint8_t (&value)[4]);

// What a server sent besides data.
struct Command {
  enum Kind : std::uint8_t { kOption, kComPort } kind;
  std::uint8_t verb;  // kOption: kWill, kWont, kDo or kDont
  std::uint8_t code;  // kOption: the option; kComPort: the command
  std::uint8_t value[kMaxValue];
  std::uint8_t size;  // bytes kept in value
  bool overlong;      // the value had more than kMaxValue bytes
};

class CommandListener {
 public:
  virtual void OnCommand(const Command& command) = 0;

 protected:
  ~CommandListener() = default;
};

// Splits a server's stream. Feed it the bytes as they come, in pieces of
// any size: data bytes go to the caller's buffer, commands to the listener.
class Reader {
 public:
  // Reads `size` bytes from `in`; writes the data among them to `data`
  // (room for `size` bytes) and returns how many. Subnegotiations of
  // options other than COM-PORT-OPTION, and Telnet commands without
  // meaning here (NOP, GA, ...), are dropped.
  std::size_t Take(const std::uint8_t* in, std::size_t size, std::uint8_t* data,
                   CommandListener& listener);

 private:
  // One byte of a subnegotiation: its command, then its value.
  void Keep(std::uint8_t b);

  enum State : std::uint8_t {
    kData,
    kAfterIac,
    kOptionOf,
    kSbOption,
    kSbValue,
    kSbValueIac
  };
  State state_ = kData;
  Command pending_{};
  bool sb_is_com_port_ = false;
  bool sb_has_command_ = false;
};

}  // namespace pelcor::os::rfc2217

#endif
