// `pelcor read --watch`: the count polled and shown live. On a terminal it
// updates in place; piped, one line per change.
#include <cinttypes>
#include <cstdio>

#include "cli.h"
#include "pelcor.h"

namespace pelcor::cli {

int WatchCount(const PortOptions& o, const WatchOptions& w) {
  return OnDevice(o, [&] {
    const bool tty = StdoutIsTerminal();
    std::printf("watching the count on %s every %g ms (Ctrl-C ends)\n",
                Com(o.port).c_str(), w.interval_ms);
    CatchInterrupts();
    const Clock::time_point t0 = Clock::now();
    bool first = true;
    std::int32_t last = 0;
    while (!Interrupted() && (w.for_s <= 0 || SecondsSince(t0) < w.for_s)) {
      const std::int32_t count = ReadPosition(o.port);
      if (tty) {
        std::printf("\r%10.3f s  count %-12" PRId32, SecondsSince(t0), count);
        std::fflush(stdout);
      } else if (first || count != last) {
        std::printf("%10.3f s  count %" PRId32 "\n", SecondsSince(t0), count);
        std::fflush(stdout);
      }
      first = false;
      last = count;
      SleepMs(w.interval_ms);
    }
    if (tty) std::printf("\n");
    return Interrupted() ? kExitInterrupted : kExitOk;
  });
}

}  // namespace pelcor::cli
