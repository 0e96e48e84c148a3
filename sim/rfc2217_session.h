// One client's session with the simulated serial device server
// (rfc2217_device.h): the Telnet and COM-PORT-OPTION (RFC 2217) side of it,
// as pure logic. It reads what the client sends, writes the server's answers
// and notices, and drives the serial port behind it through SerialSide, in
// the order the client's bytes came. No clock, no socket.
//
// What the server says, settled here:
//  - Negotiation: a client's WILL COM-PORT-OPTION or WILL BINARY is answered
//    with DO, a DO BINARY with WILL, and WONT/DONT of an option that is on
//    with DONT/WONT; a request that changes nothing gets no answer, so no two
//    ends can loop. Any other option is declined (DONT or WONT) the first
//    time it is asked for, then no more. The server asks for nothing itself.
//  - COM-PORT commands count only once the client has said WILL
//    COM-PORT-OPTION; before that they are dropped, as a server that never
//    agreed to the option would.
//  - SET-BAUDRATE takes any of the device's speeds; another speed, or 0,
//    leaves the speed as it is; the answer carries the speed the port now
//    runs at. SET-DATASIZE, -PARITY, -STOPSIZE and -CONTROL keep a valid
//    value and answer the setting (0 and the other queries: the setting as
//    it is). They shape nothing but DTR and RTS: the device only speaks 8N1.
//  - SET-MODEMSTATE-MASK is answered, then NOTIFY-MODEMSTATE gives the state
//    at once; after that each change of CTS (the compare output) is notified
//    with its delta bit, masked. The mask is 255 until the client sets one.
//    DSR is always on.
//  - PURGE-DATA 1, 2 or 3 empties the server's receive buffer (the device's
//    bytes not yet sent to the client), its transmit buffer (the client's
//    bytes not yet at the device), or both, then is answered.
//  - SIGNATURE, the line-state notices and flow-control suspension are not
//    answered; SET-LINESTATE-MASK is answered with its value.
#ifndef PELCOR_SIM_RFC2217_SESSION_H
#define PELCOR_SIM_RFC2217_SESSION_H

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/platform/rfc2217.h"

namespace pelcor::sim {

// NOTIFY-MODEMSTATE's bits.
inline constexpr std::uint8_t kModemDeltaCts = 0x01, kModemCtsOn = 0x10,
                              kModemDsrOn = 0x20;

// The serial port behind the server, as a session drives it.
class SerialSide {
 public:
  // A data byte from the client, to go out to the device.
  virtual void Write(std::uint8_t byte) = 0;
  // The PC side's settings changed.
  virtual void SetSpeed(std::uint32_t speed) = 0;
  virtual void SetLines(bool dtr, bool rts) = 0;
  // Drops what has not yet gone: the device's bytes on their way to the
  // client, the client's on their way to the device.
  virtual void Purge(bool from_device, bool to_device) = 0;
  // The modem state now: kModemCtsOn, kModemDsrOn.
  virtual std::uint8_t ModemState() = 0;

 protected:
  ~SerialSide() = default;
};

class Rfc2217Session final : private os::rfc2217::CommandListener {
 public:
  // A new session: the port at `speed`, 8N1, no flow control, DTR and RTS
  // on.
  Rfc2217Session(SerialSide& port, std::uint32_t speed)
      : port_(port), speed_(speed) {}

  // Reads `size` bytes from the client; answers go to the end of `out`.
  void Take(const std::uint8_t* in, std::size_t size,
            std::vector<std::uint8_t>& out);
  // The modem state changed to `state` (kModemCtsOn, kModemDsrOn): a notice
  // to the end of `out`, if the client has asked for one.
  void ModemChanged(std::uint8_t state, std::vector<std::uint8_t>& out);

  std::uint32_t speed() const { return speed_; }
  bool com_port_agreed() const { return him_com_port_; }

 private:
  void OnCommand(const os::rfc2217::Command& command) override;
  void Negotiate(std::uint8_t verb, std::uint8_t option);
  void ComPort(const os::rfc2217::Command& command);
  void SetControl(std::uint8_t value);
  void Reply(std::uint8_t verb, std::uint8_t option);
  void Answer(std::uint8_t command, const std::uint8_t* value,
              std::size_t size);
  void Answer(std::uint8_t command, std::uint8_t value) {
    Answer(command, &value, 1);
  }

  SerialSide& port_;
  os::rfc2217::Reader reader_;
  std::vector<std::uint8_t>* out_ = nullptr;  // while in Take()

  // Options: each side's state, and those declined once.
  bool him_binary_ = false, him_com_port_ = false, us_binary_ = false;
  std::bitset<256> declined_will_, declined_do_;

  std::uint32_t speed_;
  std::uint8_t data_size_ = 8, parity_ = os::rfc2217::kParityNone,
               stop_size_ = os::rfc2217::kOneStopBit;
  // SET-CONTROL's settings, each as the value that sets it.
  std::uint8_t flow_ = os::rfc2217::kNoFlowControl, break_ = 6,
               dtr_ = os::rfc2217::kDtrOn, rts_ = os::rfc2217::kRtsOn,
               inbound_flow_ = 14;
  std::uint8_t line_state_mask_ = 0, modem_state_mask_ = 0xFF;
};

}  // namespace pelcor::sim

#endif
