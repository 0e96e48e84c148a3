// Gathering one party's rounds into one run.
#include "bench/samples.h"

#include <utility>

namespace pelcor::bench {

// Each export's samples are appended to those from earlier rounds, and wrong results are moved
// across. The latest non-empty cpu_clock replaces the earlier one, while the first skip reason is
// kept.
void Merge(Run& into, Run&& round) {
  for (auto& [name, samples] : round.samples) {
    std::vector<Sample>& all = into.samples[name];
    all.insert(all.end(), samples.begin(), samples.end());
  }
  for (std::string& w : round.wrong) into.wrong.push_back(std::move(w));
  if (!round.cpu_clock.empty()) into.cpu_clock = round.cpu_clock;
  if (!round.skipped.empty() && into.skipped.empty()) {
    into.skipped = round.skipped;
  }
}

}  // namespace pelcor::bench
