// Four host threads calling the library flat out, each ReadPosition on its
// own port with a simulated device of its own: how long a call waits for the
// others, which the library serves one at a time, in the order they came.
#ifndef PELCOR_BENCH_THREADS_H
#define PELCOR_BENCH_THREADS_H

namespace pelcor::bench {

// Runs `calls` calls on each of COM1 to COM4 from four threads at once,
// against four new simulated devices (COM1's setting is put back
// afterwards), and prints what each thread saw: its calls' median and
// longest time, and the longest wait beyond the call's own exchange.
// Returns false when a port would not open.
bool MeasureFourThreads(int calls);

}  // namespace pelcor::bench

#endif
