// The benchmark's command line: how many samples, in how many rounds, where
// the JSON goes, and the peers that run beside the library.
#ifndef PELCOR_BENCH_OPTIONS_H
#define PELCOR_BENCH_OPTIONS_H

#include <string>

namespace pelcor::bench {

struct Options {
  int samples = 40;
  int warmup = 3;
  // The samples are taken in this many rounds, the parties in turn, so that
  // a load that comes and goes on the machine falls on all of them alike.
  int rounds = 4;
  std::string json = "bench.json";
  std::string python, peer_script;
  std::string wine, wine_peer, wine_dll, wine_com_link, wine_server_pid;
  std::string wine_skip = "skipped: no Wine";
  // The hand-written C peer, built beside the benchmark.
  std::string c_peer = PELCOR_BENCH_C_PEER;
  // ser2net, to time the library through it (servers.h).
  std::string ser2net;
};

// False for an argument it does not know or a value out of range.
bool ParseArgs(int argc, char** argv, Options* o);

// One line: what ParseArgs takes.
void PrintUsage(const char* program);

}  // namespace pelcor::bench

#endif
