// The pyserial peer's party: bench/pyserial_peer.py, run by the given
// Python on the simulated device's terminal.
#include <string>
#include <vector>

#include "bench/parties.h"
#include "bench/peer_process.h"

namespace pelcor::bench {

Run RunPyserial(const sim::PtyDevice& device, Kind kind, const Options& o) {
  if (o.python.empty() || o.peer_script.empty()) {
    Run r;
    r.skipped = "skipped: no pyserial peer given";
    return r;
  }
  std::vector<std::string> argv = {
      "timeout", "300", o.python, o.peer_script, "--path", device.slave_path()};
  for (const std::string& a : CommonArgs(kind, o)) argv.push_back(a);
  return RunPeerProcess(argv);
}

}  // namespace pelcor::bench
