// Telnet with the COM-PORT-OPTION: the client's bytes and the reader of a
// server's stream (rfc2217.h).
#include "platform/rfc2217.h"

#include <algorithm>

namespace pelcor::os::rfc2217 {

// Each 0xFF goes out twice, so `out` needs room for twice `size`; for example {0x01, 0xFF} is
// written as {0x01, 0xFF, 0xFF} and 3 is returned.
std::size_t EscapeData(const std::uint8_t* data, std::size_t size,
                       std::uint8_t* out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == kIac) out[n++] = kIac;
    out[n++] = data[i];
  }
  return n;
}

std::size_t Negotiation(std::uint8_t verb, std::uint8_t option,
                        std::uint8_t* out) {
  out[0] = kIac;
  out[1] = verb;
  out[2] = option;
  return 3;
}

std::size_t ComPortCommand(std::uint8_t command, const std::uint8_t* value,
                           std::size_t size, std::uint8_t* out) {
  std::size_t n = 0;
  out[n++] = kIac;
  out[n++] = kSb;
  out[n++] = kComPortOption;
  out[n++] = command;
  // Clamping the value to kMaxValue bytes keeps the whole frame within kCommandRoom: 4 header
  // bytes, at most 8 escaped value bytes and 2 trailer bytes, 14 in all.
  n += EscapeData(value, std::min(size, kMaxValue), out + n);
  out[n++] = kIac;
  out[n++] = kSe;
  return n;
}

// Big-endian order: 9600 is 0x00002580, which gives {0x00, 0x00, 0x25, 0x80}.
void BaudRateValue(std::uint32_t speed, std::uint8_t (&value)[4]) {
  value[0] = static_cast<std::uint8_t>(speed >> 24);
  value[1] = static_cast<std::uint8_t>(speed >> 16);
  value[2] = static_cast<std::uint8_t>(speed >> 8);
  value[3] = static_cast<std::uint8_t>(speed);
}

std::uint32_t BaudRateOf(const std::uint8_t (&value)[4]) {
  return std::uint32_t{value[0]} << 24 | std::uint32_t{value[1]} << 16 |
         std::uint32_t{value[2]} << 8 | std::uint32_t{value[3]};
}

void Reader::Keep(std::uint8_t b) {
  // The first byte after the option byte is the command code, and later bytes form the value.
  // Bytes past kMaxValue are dropped and only mark the command as overlong.
  if (!sb_has_command_) {
    pending_.code = b;
    sb_has_command_ = true;
  } else if (pending_.size < kMaxValue) {
    pending_.value[pending_.size++] = b;
  } else {
    pending_.overlong = true;
  }
}

// The state and the pending command persist between calls, so a command split across pieces is
// finished by a later call. Data never outnumbers input, so `data` needs no more than `size`
// bytes.
std::size_t Reader::Take(const std::uint8_t* in, std::size_t size,
                         std::uint8_t* data, CommandListener& listener) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = in[i];
    switch (state_) {
      case kData:
        if (b == kIac) {
          state_ = kAfterIac;
        } else {
          data[n++] = b;
        }
        break;
      case kAfterIac:
        if (b == kIac) {
          data[n++] = b;  // a doubled 0xFF is one data byte
          state_ = kData;
        } else if (b >= kWill && b <= kDont) {
          // Resetting `pending_` ensures no value, size or overlong flag carries over from an
          // earlier command.
          pending_ = Command{};
          pending_.kind = Command::kOption;
          pending_.verb = b;
          state_ = kOptionOf;
        } else if (b == kSb) {
          state_ = kSbOption;
        } else {
          state_ = kData;  // NOP, GA, a stray SE: nothing to do here
        }
        break;
      case kOptionOf:
        pending_.code = b;
        listener.OnCommand(pending_);
        state_ = kData;
        break;
      case kSbOption:
        // Other options' subnegotiations are still parsed up to IAC SE so their end is found, but
        // they are never reported.
        sb_is_com_port_ = b == kComPortOption;
        sb_has_command_ = false;
        pending_ = Command{};
        pending_.kind = Command::kComPort;
        state_ = kSbValue;
        break;
      case kSbValue:
        if (b == kIac) {
          state_ = kSbValueIac;
        } else {
          Keep(b);
        }
        break;
      case kSbValueIac:
        if (b == kIac) {
          Keep(b);  // a doubled 0xFF in the value
          state_ = kSbValue;
          break;
        }
        // A subnegotiation with no command byte is not reported.
        if (sb_is_com_port_ && sb_has_command_) listener.OnCommand(pending_);
        if (b == kSe) {
          state_ = kData;
        } else {
          // IAC with anything but SE breaks the subnegotiation off; the
          // byte is read again as the command it is.
          state_ = kAfterIac;
          // The unsigned `i` steps back so the loop's increment returns to this same byte, which
          // is then read in kAfterIac.
          --i;
        }
        break;
    }
  }
  return n;
}

}  // namespace pelcor::os::rfc2217
