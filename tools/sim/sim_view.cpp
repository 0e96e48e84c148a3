// The simulated device's compare output, as text (sim_view.h).
#include "tools/sim/sim_view.h"

#include <cinttypes>
#include <cstdio>

namespace pelcor::cli {

std::string CompareText(const CompareState& s) {
  char buf[96];
  std::snprintf(buf, sizeof buf,
                "%s (count %" PRId32 " %s compare value %" PRId32 ")",
                s.cts ? "on" : "off", s.count, s.cts ? ">=" : "<", s.compare);
  return buf;
}

}  // namespace pelcor::cli
