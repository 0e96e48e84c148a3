// What the benchmark gathers: the time of one call, and one party's calls
// for one kind of device, whichever party made them (the library in this
// process, or a peer in a process of its own).
#ifndef PELCOR_BENCH_SAMPLES_H
#define PELCOR_BENCH_SAMPLES_H

#include <time.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bench/cases.h"

namespace pelcor::bench {

// The parties, in the order of the table's columns.
enum Party { kLibrary, kPyserial, kWine, kCPeer, kPartyCount };
inline constexpr const char* kParties[kPartyCount] = {
    "libpelcor.so", "pyserial", "Wine DLL", "C peer"};

struct Sample {
  std::int64_t wall_ns;
  std::int64_t cpu_ns;
};

// One party's figures for one kind of device: samples per export, or the
// reason there are none.
struct Run {
  std::map<std::string, std::vector<Sample>> samples;
  std::vector<std::string> wrong;  // results the device kind rules out
  std::string skipped;
  std::string cpu_clock;
};

using Results = std::map<std::string, std::map<Kind, Run>>;  // party, kind

inline std::int64_t Nanos(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Adds one round's figures to those so far.
void Merge(Run& into, Run&& round);

}  // namespace pelcor::bench

#endif
