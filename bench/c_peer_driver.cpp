// The hand-written C peer's party: bench/c_peer.c, built beside the
// benchmark, run on the simulated device's terminal.
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/parties.h"
#include "bench/peer_process.h"

namespace pelcor::bench {

Run RunCPeer(const sim::PtyDevice& device, Kind kind, const Options& o) {
  if (o.c_peer.empty() || access(o.c_peer.c_str(), X_OK) != 0) {
    Run r;
    r.skipped = "skipped: no C peer at " + o.c_peer;
    return r;
  }
  std::vector<std::string> argv = {"timeout", "300", o.c_peer, "--path",
                                   device.slave_path()};
  for (const std::string& a : CommonArgs(kind, o)) argv.push_back(a);
  return RunPeerProcess(argv);
}

}  // namespace pelcor::bench
