// Times every export of libpelcor.so against the simulated device on a
// pseudo-terminal, answering and silent, and the same exchanges on the same
// terminal and device by three peers: a pyserial script, the Windows DLL
// under Wine, and an exchange written by hand in C. Prints one table and
// writes the figures as JSON.
//
// Per export and device: median and 95th-percentile wall time of one call,
// the CPU time of the calling thread per call (the device runs on a thread
// of its own, which this leaves out), and the overhead: the median above the
// floor, the time that the timeouts force (cases.h). Beside them, the
// terminal measured bare (how late a timed wait wakes, how soon the device
// answers), so that the library's own share of the overhead shows. Last,
// four threads calling at once on four ports, for how long a call waits
// for the others (threads.h), and the library through serial device
// servers (servers.h).
//
//   pelcor_bench [--samples N] [--rounds N] [--warmup N] [--json FILE]
//                [--python EXE --peer-script FILE]
//                [--wine EXE --wine-peer EXE --wine-dll FILE
//                 --wine-com-link PATH [--wine-server-pid PID]]
//                [--wine-skip TEXT] [--c-peer EXE] [--ser2net EXE]
//
// ./run-bench.sh builds everything and passes the peers' arguments; the C
// peer is found where the build put it. A peer left out shows in the table
// with the reason. Results that the device kind rules out are listed; exit
// status 1 when they are most of an export's calls (the figures would then
// time a broken exchange, not a late answer).
//
// The parties are in parties.h, the bare terminal's figures in terminal.h,
// the figures and the table in stats.h and report.h, the targets in
// targets.h.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench/options.h"
#include "bench/parties.h"
#include "bench/report.h"
#include "bench/servers.h"
#include "bench/terminal.h"
#include "bench/threads.h"
#include "sim/pty_device.h"

namespace {

// The 1-minute load average, to show how busy the machine was.
double LoadAverage() {
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelcor::bench;
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    PrintUsage(argv[0]);
    return 2;
  }
  pelcor::sim::PtyDevice device;
  setenv("PELCOR_COM1", device.slave_path().c_str(), 1);
  Reference ref;

  const double load_before = LoadAverage();
  o.rounds = std::min(o.rounds, o.samples);
  Results results;
  for (int r = 0; r < o.rounds; ++r) {
    Options round = o;
    round.samples = o.samples / o.rounds + (r < o.samples % o.rounds ? 1 : 0);
    device.SetFaults({});
    MeasureTerminal(device, 8, &ref);
    for (Kind kind : kKinds) {
      device.SetFaults({.silent = kind == Kind::kSilent});
      std::fprintf(stderr,
                   "round %d/%d, %s device: library, pyserial, Wine, C\n",
                   r + 1, o.rounds, KindName(kind));
      Merge(results[kParties[kLibrary]][kind], RunLibrary(device, kind, round));
      Merge(results[kParties[kPyserial]][kind],
            RunPyserial(device, kind, round));
      Merge(results[kParties[kWine]][kind], RunWine(device, kind, round));
      Merge(results[kParties[kCPeer]][kind], RunCPeer(device, kind, round));
    }
  }
  const int status = Report(
      results, ref, {o, device.slave_path(), load_before, LoadAverage()});
  device.SetFaults({});
  MeasureThroughServers(device, results[kParties[kLibrary]][Kind::kAnswering],
                        o);
  device.Stop();
  if (!MeasureFourThreads(o.samples)) {
    std::fprintf(stderr, "four threads: a port would not open\n");
    return 1;
  }
  return status;
}
