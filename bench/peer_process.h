// Running a peer in a process of its own and reading what it reports.
//
// A peer prints one line per timed call, "sample NAME WALL_NS CPU_NS", plus
// "wrong NAME TEXT" for a result its kind of device rules out, "clock TEXT"
// for how it reads CPU time, and "skip TEXT" when it cannot run.
#ifndef PELCOR_BENCH_PEER_PROCESS_H
#define PELCOR_BENCH_PEER_PROCESS_H

#include <string>
#include <vector>

#include "bench/cases.h"
#include "bench/options.h"
#include "bench/samples.h"

namespace pelcor::bench {

// The arguments that every peer takes: the kind of device, and how many
// calls of each case to make and time.
std::vector<std::string> CommonArgs(Kind kind, const Options& o);

// Runs argv (argv[2] names the peer, after "timeout" and its limit) and
// reads its report; a peer that could not start or did not exit 0 gives a
// Run skipped with the reason.
Run RunPeerProcess(const std::vector<std::string>& argv);

// A peer's report as figures.
Run ParsePeer(const std::string& out);

}  // namespace pelcor::bench

#endif
