// Whether the device answered a watch's poll (answered_read.h).
#include "tools/device/answered_read.h"

#include "pelcor.h"
#include "tools/base/console.h"

namespace pelcor::cli {

AnsweredRead ReadAnswered(int port) {
  AnsweredRead r;
  r.count = ReadPosition(port);
  // The count is kept whatever the ping says, and only a ping result of exactly 1 counts as an
  // answer.
  r.answered = Ping(port) == 1;
  return r;
}

std::optional<HangUp> HungUpBy(int port, std::int32_t compare_result) {
  // Results 0 and 1 are modem status, not a hang-up; any other value is an error code and goes to
  // HungUp.
  if (compare_result == 0 || compare_result == 1) return std::nullopt;
  return HungUp(port, compare_result);
}

std::string WentAway(int port, double t, const std::optional<HangUp>& hang_up,
                     const std::string& unanswered, const std::string& last) {
  const std::string head = ComName(port) + ": ";
  const std::string at = Fmt(" at %.3f s", t);
  // A known hang-up gives its own what and why. Otherwise the message falls back to the device not
  // answering, with the time in seconds, for example " at 2.500 s".
  if (hang_up) {
    return head + hang_up->what + at + " (" + hang_up->why + "); " + last +
           ". Once it is back, run the command again.";
  }
  return head + "the device stopped answering" + at + " (" + unanswered +
         "); " + last +
         ". Check that the device is powered and cabled, "
         "then run the command again.";
}

}  // namespace pelcor::cli
