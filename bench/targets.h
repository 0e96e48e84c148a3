// The library's targets, judged on one run's figures against the
// hand-written C peer measured in the same rounds on the same terminal:
//  - wherever a timed wait runs out (cases.h: WaitRunsOut), on every export
//    with a timed wait, answering and silent, a median overhead of at most
//    0.85 times the C peer's, and no more CPU time in the median call than
//    the C peer's;
//  - on every export, no call shorter than its floor less 0.5 ms: a wait
//    never ends before its deadline.
#ifndef PELCOR_BENCH_TARGETS_H
#define PELCOR_BENCH_TARGETS_H

#include <string>
#include <vector>

#include "bench/samples.h"
#include "bench/stats.h"

namespace pelcor::bench {

inline constexpr double kOverheadShareOfCPeer = 0.85;
inline constexpr double kEarlyToleranceMs = 0.5;

// One line for each target missed; empty when all were met.
std::vector<std::string> MissedTargets(const Figures& figures,
                                       const Results& results);

// The targets, then "all targets met" or the ones missed.
void PrintTargets(const std::vector<std::string>& missed);

}  // namespace pelcor::bench

#endif
