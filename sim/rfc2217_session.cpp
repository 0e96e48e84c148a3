// One client's Telnet and COM-PORT-OPTION session with the simulated serial
// device server (rfc2217_session.h).
#include "sim/rfc2217_session.h"

#include "sim/line/line_speeds.h"

namespace pelcor::sim {

namespace {

namespace t = os::rfc2217;

// True only for a speed that PELCOR_SIM_SPEEDS lists; 0 and any unlisted value give false, so
// SET-BAUDRATE then leaves the speed as it is.
bool IsDeviceSpeed(std::uint32_t speed) {
#define PELCOR_SIM_IS_SPEED(s, code) \
  if (speed == (s)) return true;
  PELCOR_SIM_SPEEDS(PELCOR_SIM_IS_SPEED)
#undef PELCOR_SIM_IS_SPEED
  return false;
}

// The one command the server answers that the client's codec does not send.
constexpr std::uint8_t kSetLineStateMask = 10;

}  // namespace

void Rfc2217Session::Take(const std::uint8_t* in, std::size_t size,
                          std::vector<std::uint8_t>& out) {
  // OnCommand runs inside reader_.Take, and its Reply and Answer calls write through out_, so out_
  // must point at the caller's buffer for the whole loop.
  out_ = &out;
  // One byte at a time, so that data and commands reach the port in the
  // order they came: a speed change applies to the bytes after it only.
  for (std::size_t i = 0; i < size; ++i) {
    std::uint8_t data;
    // A result of 1 means the byte came out as data for the port; a byte taken as part of Telnet
    // or COM-PORT framing yields no data here.
    if (reader_.Take(in + i, 1, &data, *this) == 1) port_.Write(data);
  }
  out_ = nullptr;
}

void Rfc2217Session::ModemChanged(std::uint8_t state,
                                  std::vector<std::uint8_t>& out) {
  // Nothing is sent unless the option is agreed and the client's mask keeps CTS or its delta: a
  // mask of 0x20 sends no notice.
  if (!him_com_port_ || !(modem_state_mask_ & (kModemCtsOn | kModemDeltaCts))) {
    return;
  }
  out_ = &out;
  // The delta bit is set first and the mask applied after: state 0x10 with mask 0xFF sends 0x11,
  // and with mask 0x10 sends 0x10.
  Answer(
      t::kNotifyModemState,
      static_cast<std::uint8_t>((state | kModemDeltaCts) & modem_state_mask_));
  out_ = nullptr;
}

void Rfc2217Session::OnCommand(const t::Command& command) {
  // Negotiation is handled in every state; COM-PORT commands are dropped until the client's WILL
  // COM-PORT-OPTION has set him_com_port_.
  if (command.kind == t::Command::kOption) {
    Negotiate(command.verb, command.code);
  } else if (him_com_port_) {
    ComPort(command);
  }
}

void Rfc2217Session::Negotiate(std::uint8_t verb, std::uint8_t option) {
  const bool ours = option == t::kBinary || option == t::kComPortOption;
  // For any option other than BINARY this binds him_com_port_, but it is only read or written when
  // ours is true.
  bool& him = option == t::kBinary ? him_binary_ : him_com_port_;
  switch (verb) {
    case t::kWill:
      if (ours && !him) {
        him = true;
        Reply(t::kDo, option);
      } else if (!ours && !declined_will_[option]) {
        declined_will_[option] = true;
        Reply(t::kDont, option);
      }
      break;
    case t::kWont:
      if (ours && him) {
        him = false;
        Reply(t::kDont, option);
      }
      break;
    case t::kDo:
      // The server side of COM-PORT-OPTION is the only one it plays.
      if (option == t::kBinary && !us_binary_) {
        us_binary_ = true;
        Reply(t::kWill, option);
      } else if (option != t::kBinary && !declined_do_[option]) {
        declined_do_[option] = true;
        Reply(t::kWont, option);
      }
      break;
    case t::kDont:
      if (option == t::kBinary && us_binary_) {
        us_binary_ = false;
        Reply(t::kWont, option);
      }
      break;
  }
}

void Rfc2217Session::ComPort(const t::Command& c) {
  // A command with no value reads as 0, which SET-DATASIZE, -PARITY and -STOPSIZE treat as out of
  // range and so as a query.
  const std::uint8_t v = c.size > 0 ? c.value[0] : 0;
  switch (c.code) {
    case t::kSetBaudRate: {
      std::uint8_t value[4] = {};
      for (std::size_t i = 0; i < c.size && i < 4; ++i) value[i] = c.value[i];
      // Any value size but 4, or an overlong one, makes asked 0, so the answer only reports the
      // current speed.
      const std::uint32_t asked =
          c.size == 4 && !c.overlong ? t::BaudRateOf(value) : 0;
      // SetSpeed runs only on a real change; the answer below carries speed_ either way.
      if (IsDeviceSpeed(asked) && asked != speed_) {
        speed_ = asked;
        port_.SetSpeed(speed_);
      }
      t::BaudRateValue(speed_, value);
      Answer(c.code, value, 4);
      break;
    }
    case t::kSetDataSize:
      if (v >= 5 && v <= 8) data_size_ = v;
      Answer(c.code, data_size_);
      break;
    case t::kSetParity:
      if (v >= t::kParityNone && v <= t::kParitySpace) parity_ = v;
      Answer(c.code, parity_);
      break;
    case t::kSetStopSize:
      if (v >= t::kOneStopBit && v <= t::kOneAndHalfStopBits) stop_size_ = v;
      Answer(c.code, stop_size_);
      break;
    case t::kSetControl:
      SetControl(v);
      break;
    case kSetLineStateMask:
      line_state_mask_ = v;
      Answer(c.code, v);
      break;
    case t::kSetModemStateMask:
      modem_state_mask_ = v;
      Answer(c.code, v);
      Answer(t::kNotifyModemState,
             static_cast<std::uint8_t>(port_.ModemState() & v));
      break;
    case t::kPurgeData:
      if (v >= t::kPurgeReceived && v <= t::kPurgeBoth) {
        // v=1 gives (true, false), v=2 (false, true), v=3 (true, true); other values are not
        // purged but still answered.
        port_.Purge(v != t::kPurgeToSend, v != t::kPurgeReceived);
      }
      Answer(c.code, v);
      break;
    default:
      break;  // not answered (see the header)
  }
}

// SET-CONTROL's values come in groups: a query, then the values that set
// one setting.
void Rfc2217Session::SetControl(std::uint8_t v) {
  struct Group {
    std::uint8_t query, first, last;
    std::uint8_t Rfc2217Session::*setting;
  };
  // Both flow groups share query 0 and flow_; the scan stops at the first match, so 0 always
  // answers flow_, and 1 to 3 or 17 to 19 set it.
  static constexpr Group kGroups[] = {
      {0, 1, 3, &Rfc2217Session::flow_},    // outbound flow control
      {0, 17, 19, &Rfc2217Session::flow_},  // outbound, by DCD or DSR
      {4, 5, 6, &Rfc2217Session::break_},
      {7, t::kDtrOn, t::kDtrOff, &Rfc2217Session::dtr_},
      {10, t::kRtsOn, t::kRtsOff, &Rfc2217Session::rts_},
      {13, 14, 16, &Rfc2217Session::inbound_flow_},
  };
  for (const Group& g : kGroups) {
    // Groups are checked in order; a value matching no query and no range gets no answer at all.
    std::uint8_t& setting = this->*g.setting;
    if (v == g.query) {
      Answer(t::kSetControl, setting);
      return;
    }
    if (v >= g.first && v <= g.last) {
      const bool lines = g.setting == &Rfc2217Session::dtr_ ||
                         g.setting == &Rfc2217Session::rts_;
      // SetLines runs only when DTR or RTS really changes, and passes both lines' states after the
      // new value is stored.
      if (lines && setting != v) {
        setting = v;
        port_.SetLines(dtr_ == t::kDtrOn, rts_ == t::kRtsOn);
      }
      setting = v;
      Answer(t::kSetControl, v);
      return;
    }
  }
}

void Rfc2217Session::Reply(std::uint8_t verb, std::uint8_t option) {
  std::uint8_t bytes[3];
  // Negotiation returns how many of the three bytes it wrote.
  out_->insert(out_->end(), bytes, bytes + t::Negotiation(verb, option, bytes));
}

void Rfc2217Session::Answer(std::uint8_t command, const std::uint8_t* value,
                            std::size_t size) {
  std::uint8_t bytes[t::kCommandRoom];
  // ComPortCommand returns the framed length, which kCommandRoom bounds.
  const std::size_t n = t::ComPortCommand(
      static_cast<std::uint8_t>(command + t::kFromServer), value, size, bytes);
  out_->insert(out_->end(), bytes, bytes + n);
}

}  // namespace pelcor::sim
