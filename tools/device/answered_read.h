// A count that the device sent, told from one it did not, and a device that
// stopped answering told from a port that hung up: what a watch of the
// device (`read --watch`, `watch-compare`, `serve`) asks after each poll.
//
// The library's ReadPosition has no failure value: when no reply comes it
// gives what an earlier reply left. So a count counts as the device's only
// when the device also answers a Ping right after the read. Whether the port
// itself has gone only PassedCompare can tell, the one export that passes
// on the system's error code: once a line has hung up, the library fails
// every call on it with the code that said so.
#ifndef PELCOR_TOOLS_DEVICE_ANSWERED_READ_H
#define PELCOR_TOOLS_DEVICE_ANSWERED_READ_H

#include <cstdint>
#include <optional>
#include <string>

#include "tools/ports/port_hints.h"

namespace pelcor::cli {

struct AnsweredRead {
  std::int32_t count = 0;  // ReadPosition's result; the device's if answered
  bool answered = false;   // the device answered a Ping right after the read
};

// ReadPosition, then Ping.
AnsweredRead ReadAnswered(int port);

// Whether a PassedCompare result says that the port has hung up; none for
// 0 and 1, and for the codes of a port that is there without modem status.
std::optional<HangUp> HungUpBy(int port, std::int32_t compare_result);

// The one line that ends a watch when the device went, at `t` seconds into
// it: that `port` hung up (`hang_up`), else that the device stopped
// answering `unanswered` (e.g. "no reply to Ping after ReadPosition"); then
// what was last known (`last`, e.g. "its last count was 245") and what to
// do.
std::string WentAway(int port, double t, const std::optional<HangUp>& hang_up,
                     const std::string& unanswered, const std::string& last);

}  // namespace pelcor::cli

#endif
