// `pelcor watch-compare`: the compare output polled through PassedCompare,
// a line for each change, with a ping now and then to tell a device that
// went away from one whose output holds still.
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>

#include "pelcor.h"
#include "tools/base/command_line.h"
#include "tools/base/console.h"
#include "tools/device/answered_read.h"
#include "tools/device/result_text.h"
#include "tools/device/session.h"
#include "tools/ports/port_hints.h"
#include "tools/subcommands.h"

namespace pelcor::cli {

namespace {

// Between polls of the compare output, a ping now and then: CTS alone does
// not tell a device that stopped answering.
constexpr double kWatchPingGapS = 1.0;

}  // namespace

int WatchCompare(const PortOptions& o, const WatchOptions& w) {
  return OnDevice(o, [&] {
    std::printf(
        "watching the compare output of %s every %g ms (Ctrl-C "
        "ends)\n",
        ComName(o.port).c_str(), w.interval_ms);
    std::fflush(stdout);
    CatchInterrupts();
    const Clock::time_point t0 = Clock::now();
    // The first call compares with "off", the state before any call, so its
    // flag gives the level; each later change flips it. Changes closer
    // together than the interval go unseen.
    bool on = false;
    bool first = true;
    double pinged_s = 0;
    // The session's ping came just before the start, unless --no-ping.
    std::optional<double> answered_s;
    if (!o.no_ping) answered_s = 0.0;
    // Ends the watch when the device went: the port hung up (as `result`,
    // PassedCompare's, says), or the device no longer answers.
    auto went_away = [&](double t, std::int32_t result,
                         const std::string& unanswered) {
      std::optional<HangUp> hang_up = HungUpBy(o.port, result);
      if (!hang_up && result != 0 && result != 1) {
        // Read before, not now: the port is not what it was.
        hang_up = HangUp{"the modem status could not be read any more",
                         OsErrorText(result)};
      }
      Complain(WentAway(o.port, t, hang_up, unanswered,
                        Fmt("the compare output was %s", on ? "on" : "off")));
      return kExitDevice;
    };
    while (!Interrupted() && (w.for_s <= 0 || SecondsSince(t0) < w.for_s)) {
      const std::int32_t result = PassedCompare(o.port);
      const double t = SecondsSince(t0);
      if (result != 0 && result != 1) {
        if (!first) return went_away(t, result, "");
        Complain(ExplainModemStatusError(o.port, result));
        return kExitDevice;
      }
      if (result == 1) on = !on;
      if (first || result == 1) {
        std::printf(
            "%10.3f s  PassedCompare(%d) = %" PRId32 ": compare output %s%s\n",
            t, o.port, result, on ? "on" : "off", first ? "" : " (changed)");
        std::fflush(stdout);
      }
      first = false;
      if (t - pinged_s >= kWatchPingGapS) {
        pinged_s = t;
        // A second ping before giving up: one lost reply is not a device
        // gone.
        if (Ping(o.port) != 1 && Ping(o.port) != 1) {
          const std::string since =
              answered_s ? Fmt("; the last reply came at %.3f s", *answered_s)
                         : std::string();
          return went_away(SecondsSince(t0), PassedCompare(o.port),
                           Fmt("no reply to Ping(%d)", o.port) + since);
        }
        answered_s = SecondsSince(t0);
      }
      SleepMs(w.interval_ms);
    }
    return Interrupted() ? kExitInterrupted : kExitOk;
  });
}

}  // namespace pelcor::cli
