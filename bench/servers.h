// The library through serial device servers: every export on COM1 pointed
// at a server on 127.0.0.1 that serves the same simulated device, against
// the same device on its terminal directly. The servers: ser2net serving
// the device's terminal (when --ser2net names it), and the simulator's own
// RFC 2217 server (`pelcor sim --rfc2217`, with a device of its own). Printed
// as one table of medians; the answering device only, since a silent one times
// the same windows whatever carries them.
#ifndef PELCOR_BENCH_SERVERS_H
#define PELCOR_BENCH_SERVERS_H

#include "bench/options.h"
#include "bench/samples.h"
#include "sim/pty_device.h"

namespace pelcor::bench {

// Measures and prints the table; `local` is the library's run on the
// terminal (answering device) from the main rounds.
void MeasureThroughServers(sim::PtyDevice& device, const Run& local,
                           const Options& o);

}  // namespace pelcor::bench

#endif
