// The simulated device as the far end of the scripted port (far_end_device.h).
#include "far_end_device.h"

#include <algorithm>
#include <string>

#include "line_oracle.h"

namespace pelcor::test {

FarEndDevice::FarEndDevice(ScriptedPort& port, const std::string& name)
    : port_(port), line_(port.line(name)) {
  line_.on_byte = [this](Line&, std::int64_t at_ns, std::uint8_t byte) {
    OnByte(at_ns, byte);
  };
  line_.on_garbled = [this](Line&, std::int64_t at_ns, std::uint8_t byte,
                            DWORD sent_baud) {
    frames_.push_back({at_ns, CutBySpeedChange(byte, sent_baud)});
  };
  // Reads CTS from the model each time the status is asked for, clearing the line's own CTS bit
  // and keeping its other bits as the test set them.
  line_.modem_status_source = [this] {
    return (line_.modem_status & ~os::MS_CTS_ON) |
           (device_.cts() ? os::MS_CTS_ON : 0);
  };
}

// Clears the three hooks so the line no longer calls into this object once it is gone.
FarEndDevice::~FarEndDevice() {
  line_.on_byte = nullptr;
  line_.on_garbled = nullptr;
  line_.modem_status_source = nullptr;
}

void FarEndDevice::SetFaults(const sim::Faults& faults) {
  // Checked before set_faults replaces the old faults, so chatter starts only when it goes from
  // off to on.
  const bool start_chatter = faults.chatter && !device_.faults().chatter;
  device_.set_faults(faults);
  if (start_chatter) Chatter(port_.Now());
}

void FarEndDevice::Chatter(std::int64_t from_ns, std::int64_t until_ns) {
  line_.Chatter(from_ns, oracle::ByteNs(device_.baud()), until_ns,
                device_.faults().chatter_byte);
}

void FarEndDevice::SendUnasked(std::int64_t at_ns, std::uint8_t byte) {
  // At another speed the byte is dropped without a frame record.
  if (line_.BaudRate() != device_.baud()) return;
  line_.Arrive(at_ns, {byte});
}

sim::Frame FarEndDevice::CutBySpeedChange(std::uint8_t byte,
                                          DWORD sent_baud) const {
  // The meaning names the PC side's old and new speeds, replacing the text LostBySpeed gave.
  sim::Frame f = sim::LostBySpeed(byte, sent_baud, device_.baud());
  f.meaning = "lost: the PC side went from " + std::to_string(sent_baud) +
              " to " + std::to_string(line_.BaudRate()) +
              " bit/s while it was on the line";
  return f;
}

void FarEndDevice::OnByte(std::int64_t at_ns, std::uint8_t byte) {
  // A speed mismatch loses the byte: it is recorded as lost and never reaches the model, so no
  // reply is sent.
  if (line_.BaudRate() != device_.baud()) {
    frames_.push_back(
        {at_ns, sim::LostBySpeed(byte, line_.BaudRate(), device_.baud())});
    return;
  }
  sim::ByteResult r = device_.FeedByte(byte);
  if (!r.reply.empty()) {
    const std::int64_t step = oracle::ByteNs(r.reply_baud);
    // A reply starts after the late delay, but never before the previous reply ends; at 9600 with
    // no delay and a free transmitter, a byte arriving at 0 gets its first reply byte at 1 041 666
    // ns.
    const std::int64_t start =
        std::max(at_ns + device_.faults().late_ns, transmitter_free_at_);
    line_.Arrive(start + step, r.reply, step);
    // Marks when this reply's last byte has arrived, so the next reply queues behind it.
    transmitter_free_at_ =
        start + step * static_cast<std::int64_t>(r.reply.size());
  }
  if (r.frame) frames_.push_back({at_ns, std::move(*r.frame)});
}

}  // namespace pelcor::test
