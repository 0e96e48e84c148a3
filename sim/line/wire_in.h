// The host-to-device direction of a simulated serial line: when each byte
// that the host wrote reaches the device, at which speed, and whether a
// speed change on the PC side while it was on the wire garbled it. Pure
// logic on nanosecond times, fed with the host's log (line_state.h) and the
// bytes that the device reads from the pseudo-terminal.
//
// The wire is serial: a byte starts when it has been written and the byte
// before it has left, at the speed the PC side runs at that moment, and
// takes ten bit times. A change of that speed between its start and its
// last bit garbles it. Bytes that a host writes without logging them (its
// process does not preload the line library) arrive at once, at speed 0
// ("not known"). A logging host that closes the line says so, so that the
// next host, which may not log, is not waited for.
#ifndef PELCOR_SIM_LINE_WIRE_IN_H
#define PELCOR_SIM_LINE_WIRE_IN_H

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "sim/line/line_state.h"

namespace pelcor::sim {

class WireIn {
 public:
  struct Arrival {
    std::int64_t at_ns;  // when its last bit arrived
    std::uint8_t byte;
    std::uint32_t speed;  // the PC side's speed it went at; 0 not known
    bool garbled;         // the PC side changed speed while it was on the wire
  };

  // An entry of the host's log, in order.
  void Log(const PelcorLineEntry& entry);
  // Bytes read from the terminal at `now_ns`.
  void Read(const std::uint8_t* bytes, std::size_t n, std::int64_t now_ns);
  // The bytes that have arrived by `now_ns`, in order.
  std::vector<Arrival> Due(std::int64_t now_ns);
  // When the next byte will have arrived, if one is on its way.
  std::optional<std::int64_t> NextDue() const;

  // Whether the host logs (since it last closed the line): then its speed
  // and modem lines are known.
  bool reporting() const { return reporting_; }
  std::uint32_t host_speed() const { return speed_; }
  std::uint32_t host_lines() const { return lines_; }

 private:
  struct Change {
    std::int64_t at_ns;
    std::uint32_t speed;
  };
  struct Queued {
    std::uint8_t byte;
    std::int64_t written_ns;
  };

  std::uint32_t SpeedAt(std::int64_t t) const;
  bool ChangedWithin(std::int64_t from, std::int64_t to) const;
  void Match();

  bool reporting_ = false;
  std::uint32_t speed_ = 0, lines_ = 0;
  std::vector<Change> changes_;
  std::deque<std::pair<std::int64_t, std::uint32_t>> writes_;  // at, bytes
  std::deque<std::pair<std::uint8_t, std::int64_t>> read_;     // byte, read at
  std::deque<Queued> wire_;
  std::int64_t wire_free_ns_ = 0;
};

}  // namespace pelcor::sim

#endif
