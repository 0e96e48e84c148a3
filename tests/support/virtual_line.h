// One line of the scripted port (scripted_port.h), on its virtual clock: the
// far end of one device name and what the library has set on it, the bytes
// that reach the PC at their times, the bytes that the library put on the
// line with the times they left, and a driver's output queue whose bytes
// leave one byte time apart (line_oracle.h's byte time at the line's speed).
// A far-end model answers through its callbacks.
#ifndef PELCOR_TESTS_VIRTUAL_LINE_H
#define PELCOR_TESTS_VIRTUAL_LINE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "platform/read_timing.h"
#include "platform/serial.h"

namespace pelcor::test {

using os::DWORD;

class ScriptedPort;

// The far end of one device name, and what the library has set on it.
class Line {
 public:
  bool present = true;          // CreateFileA finds the device
  bool held_elsewhere = false;  // another process has it open
  os::DCB state_before{};       // what GetCommState reports before any set
  os::DCB dcb{};                // the settings in force
  os::COMMTIMEOUTS timeouts{};  // the timeouts in force
  DWORD event_mask = 0, in_queue = 0, out_queue = 0;
  DWORD modem_status = 0;
  // When set, GetCommModemStatus asks it instead of modem_status.
  std::function<DWORD()> modem_status_source;

  // A driver's output queue. Off (the default), a write lasts as long as its
  // bytes take on the line. On, WriteFile hands its bytes to the queue and
  // returns at once; they leave one byte time apart at the port's speed, as
  // the virtual clock passes their times (in any later call, in Advance,
  // and within a read that waits past them). A SetCommState that changes
  // the speed while bytes are still queued or going out garbles them all:
  // they go to on_garbled and `garbled`, never to on_byte and `sent`.
  bool driver_queue = false;
  // When set, ClearCommError reports this many bytes waiting to go out,
  // whatever the queue holds: a driver whose queue never drains.
  std::optional<DWORD> stuck_out_queue;

  // Every byte that the library put on the line, with the time at which it
  // had fully left the PC.
  std::vector<std::uint8_t> sent;
  std::vector<std::int64_t> sent_at;
  // Bytes that a speed change cut off on their way out (driver queue only).
  std::vector<std::uint8_t> garbled;

  // Called for each byte as it leaves the PC, at that time, so a far-end
  // model can answer by scheduling bytes with Arrive().
  std::function<void(Line&, std::int64_t at_ns, std::uint8_t byte)> on_byte;
  // Called once a write has ended, with the bytes it put on the line: for a
  // far end that answers whole frames. With the driver queue: once the
  // write's last byte has left the line; a write cut by a speed change is
  // not reported.
  std::function<void(Line&, std::int64_t at_ns,
                     const std::vector<std::uint8_t>& frame)>
      on_write;
  // Called, at the time of the speed change, for each byte that it garbled;
  // `sent_baud` is the speed the byte was going out at.
  std::function<void(Line&, std::int64_t at_ns, std::uint8_t byte,
                     DWORD sent_baud)>
      on_garbled;

  // Bytes that reach the PC's input queue: the first at `at_ns`, the next
  // ones `spacing_ns` apart (by default one byte time at the line's speed).
  void Arrive(std::int64_t at_ns, const std::vector<std::uint8_t>& bytes,
              std::optional<std::int64_t> spacing_ns = std::nullopt);
  // A byte every `period_ns` from `from_ns` until `until_ns`: a device that
  // will not stop talking.
  void Chatter(std::int64_t from_ns, std::int64_t period_ns,
               std::int64_t until_ns = os::kNoDeadline,
               std::uint8_t byte = 0x55);

  // The speed in force (9600 before any SetCommState), and the time that
  // one byte of 10 bits takes at it.
  DWORD BaudRate() const;
  std::int64_t ByteTimeNanos() const;

  // Bytes that have arrived by `now` and not been read or purged.
  std::size_t Queued(std::int64_t now) const;

 private:
  friend class ScriptedPort;
  struct Departure {
    std::int64_t at_ns;  // when it has fully left
    std::uint8_t byte;
    bool ends_write;
  };

  std::optional<std::int64_t> NextArrival() const;
  std::uint8_t Take();
  void Purge(std::int64_t now);
  // The driver queue: its next byte's time, that byte leaving, and every
  // byte still in it garbled by a speed change.
  std::optional<std::int64_t> NextDeparture() const;
  void Depart();
  void DepartUntil(std::int64_t now);
  void Garble(std::int64_t now, DWORD sent_baud);

  std::multimap<std::int64_t, std::uint8_t> incoming_;
  std::int64_t chatter_next_ = os::kNoDeadline;
  std::int64_t chatter_period_ = 0;
  std::int64_t chatter_until_ = 0;
  std::uint8_t chatter_byte_ = 0;
  std::deque<Departure> outgoing_;
  std::vector<std::uint8_t> leaving_write_;  // its bytes gone so far
};

}  // namespace pelcor::test

#endif
