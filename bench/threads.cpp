// Four threads calling flat out (threads.h).
#include "bench/threads.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/samples.h"
#include "pelcor.h"
#include "sim/pty_device.h"

namespace pelcor::bench {
namespace {

constexpr int kThreads = 4;

// Results of one worker thread. Each thread writes only its own element of the array, and the main
// thread reads them only after every join, so no lock is needed.
struct Thread {
  std::vector<double> call_ms;  // each call, wait and exchange
  int wrong = 0;
};

double Ms(std::int64_t nanos) { return static_cast<double>(nanos) / 1e6; }

// One ReadPosition alone on `port`, as many times, for the exchange's own
// length: the median.
double AloneMs(int port, int calls) {
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    const std::int64_t t0 = Nanos(CLOCK_MONOTONIC);
    ReadPosition(port);
    ms.push_back(Ms(Nanos(CLOCK_MONOTONIC) - t0));
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

bool MeasureFourThreads(int calls) {
  const char* before = std::getenv("PELCOR_COM1");
  const std::string com1 = before != nullptr ? before : "";
  std::unique_ptr<sim::PtyDevice> devices[kThreads];
  bool opened = true;
  for (int p = 1; p <= kThreads; ++p) {
    devices[p - 1] = std::make_unique<sim::PtyDevice>(
        sim::PtyDevice::Options{.line = false});
    // Each device starts at its own count, port times 0x111111 (port 3 starts at 0x333333). A
    // reply can then be checked against its port, because nothing moves the device again.
    devices[p - 1]->Move(p * 0x111111);
    const std::string name = "PELCOR_COM" + std::to_string(p);
    // Points PELCOR_COMp at this device's terminal before InitComm opens port p.
    setenv(name.c_str(), devices[p - 1]->slave_path().c_str(), 1);
    // Once one port fails, `opened` stays false and the && skips InitComm on the later ports.
    // Their devices are still created.
    opened = opened && InitComm(p) == 0;
  }
  if (opened) {
    // The single-call reference is taken on COM1 alone, before any worker starts.
    const double alone = AloneMs(1, calls);
    Thread threads[kThreads];
    std::atomic<int> ready{0};
    std::vector<std::thread> running;
    for (int t = 0; t < kThreads; ++t) {
      running.emplace_back([&, t] {
        const int port = t + 1;
        // A start barrier: each thread counts itself in and spins until all four have arrived, so
        // their calls overlap from the first one.
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        for (int i = 0; i < calls; ++i) {
          const std::int64_t t0 = Nanos(CLOCK_MONOTONIC);
          const int32_t got = ReadPosition(port);
          threads[t].call_ms.push_back(Ms(Nanos(CLOCK_MONOTONIC) - t0));
          // A reply that differs from the port's preset counts as wrong. It may belong to another
          // port, or it may be stale bytes.
          if (got != port * 0x111111) ++threads[t].wrong;
        }
      });
    }
    for (std::thread& t : running) t.join();
    std::printf(
        "\nfour threads, each ReadPosition on its own port and device, %d "
        "calls each, all at once (one call alone: %.3f ms):\n",
        calls, alone);
    double longest = 0;
    for (int t = 0; t < kThreads; ++t) {
      std::vector<double>& ms = threads[t].call_ms;
      std::sort(ms.begin(), ms.end());
      longest = std::max(longest, ms.back());
      std::printf("  COM%d: median %.3f ms, longest %.3f ms, %d wrong\n", t + 1,
                  ms[ms.size() / 2], ms.back(), threads[t].wrong);
    }
    std::printf(
        "  longest wait for the other three: %.3f ms (the longest call less "
        "one call alone; three calls alone take %.3f ms)\n",
        longest - alone, 3 * alone);
  }
  // Closes all four ports, including any that did not open.
  for (int p = 1; p <= kThreads; ++p) CloseComm(p);
  setenv("PELCOR_COM1", com1.c_str(), 1);
  return opened;
}

}  // namespace pelcor::bench
