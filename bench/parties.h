// The parties of the benchmark, each run once per round and kind of device
// on the simulated device's terminal: the library itself, and the peers that
// do the same exchanges with the same timeouts (a pyserial script, the
// Windows DLL under Wine, and an exchange written by hand in C). A peer that
// cannot run gives a Run with the reason in `skipped`.
#ifndef PELCOR_BENCH_PARTIES_H
#define PELCOR_BENCH_PARTIES_H

#include <cstdint>
#include <functional>
#include <string>

#include "bench/cases.h"
#include "bench/options.h"
#include "bench/samples.h"
#include "sim/pty_device.h"

namespace pelcor::bench {

// libpelcor.so, called in this process; the device runs on its own thread.
Run RunLibrary(sim::PtyDevice& device, Kind kind, const Options& o);
// The same on COM1 wherever it points (`where`, for messages), with the
// device's count from `count`.
Run RunLibrary(const std::string& where,
               const std::function<std::int32_t()>& count, Kind kind,
               const Options& o);

// The peers, each in a process of its own.
Run RunPyserial(const sim::PtyDevice& device, Kind kind, const Options& o);
Run RunWine(const sim::PtyDevice& device, Kind kind, const Options& o);
Run RunCPeer(const sim::PtyDevice& device, Kind kind, const Options& o);

}  // namespace pelcor::bench

#endif
