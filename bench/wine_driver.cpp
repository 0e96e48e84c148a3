// The Wine peer's party: the Windows host (wine_peer.cpp) with Pelcor.DLL,
// under Wine, on a prefix whose COM1 is a link to the simulated device's
// terminal.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/parties.h"
#include "bench/peer_process.h"

namespace pelcor::bench {
namespace {

// A POSIX path as Wine sees it, on its Z: drive.
std::string WinePath(const std::string& path) {
  std::string w = "Z:" + path;
  std::replace(w.begin(), w.end(), '/', '\\');
  return w;
}

}  // namespace

Run RunWine(const sim::PtyDevice& device, Kind kind, const Options& o) {
  Run r;
  if (o.wine.empty() || o.wine_peer.empty() || o.wine_dll.empty() ||
      o.wine_com_link.empty()) {
    r.skipped = o.wine_skip;
    return r;
  }
  // The prefix maps COM1 to this link; point it at today's terminal.
  unlink(o.wine_com_link.c_str());
  if (symlink(device.slave_path().c_str(), o.wine_com_link.c_str()) != 0) {
    r.skipped = "failed: cannot link " + o.wine_com_link;
    return r;
  }
  std::vector<std::string> argv = {"timeout",   "300",   o.wine,
                                   o.wine_peer, "--dll", WinePath(o.wine_dll)};
  if (!o.wine_server_pid.empty()) {
    argv.push_back("--server-pid");
    argv.push_back(o.wine_server_pid);
  }
  for (const std::string& a : CommonArgs(kind, o)) argv.push_back(a);
  return RunPeerProcess(argv);
}

}  // namespace pelcor::bench
