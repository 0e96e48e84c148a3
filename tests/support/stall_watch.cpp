// The stall watch of stall_watch.h, and the count of excused results that
// each process reports at its end (a GoogleTest environment).
#include "stall_watch.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace pelcor::test {

namespace {

struct Watch {
  std::mutex mutex;
  bool started = false;
  std::vector<std::pair<double, double>> stalls;  // from, to
  // When each watcher last woke, so that a judgement can wait until every
  // CPU has been seen running after the call it judges.
  std::vector<std::atomic<double>*> last_wake;
  int judged = 0;
  int excused = 0;
};

Watch& TheWatch() {
  static Watch* watch = new Watch;  // outlives the watching threads
  return *watch;
}

void WatchCpu(int cpu, std::atomic<double>* last_wake) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  for (;;) {
    const double before = WatchNowMs();
    const timespec tick{0, 1'000'000};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &tick, nullptr);
    const double after = WatchNowMs();
    if (after - before - 1 >= kStallMs) {
      std::lock_guard<std::mutex> lock(TheWatch().mutex);
      TheWatch().stalls.emplace_back(before + 1, after);
    }
    last_wake->store(after);
  }
}

// Waits (at most two seconds) until every watcher has woken after `t`, so
// that a stall still under way at `t` has been noted.
void AwaitWatchersPast(double t) {
  std::vector<std::atomic<double>*> wakes;
  {
    std::lock_guard<std::mutex> lock(TheWatch().mutex);
    wakes = TheWatch().last_wake;
  }
  const double give_up = WatchNowMs() + 2000;
  for (std::atomic<double>* w : wakes) {
    while (w->load() < t && WatchNowMs() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// Prints this process's count at its end and hands it on.
class ExcusedCount : public ::testing::Environment {
 public:
  void TearDown() override {
    Watch& w = TheWatch();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (!w.started) return;  // nothing here depends on the device's timing
    std::printf("[stall] %d of %d timing-dependent results excused\n",
                w.excused, w.judged);
    const char* tally = std::getenv("PELCOR_STALL_TALLY");
    if (tally != nullptr && *tally != '\0') {
      if (FILE* f = std::fopen(tally, "a")) {
        std::fprintf(f, "%d %d\n", w.judged, w.excused);
        std::fclose(f);
      }
      return;
    }
    if (w.excused * 4 > w.judged) {
      ADD_FAILURE() << "the machine was too busy to judge: " << w.excused
                    << " of " << w.judged
                    << " timing-dependent results excused";
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kExcusedCount =
    ::testing::AddGlobalTestEnvironment(new ExcusedCount);

}  // namespace

double WatchNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void StartStallWatch() {
  Watch& w = TheWatch();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (w.started) return;
  w.started = true;
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &cpus)) continue;
    auto* last_wake = new std::atomic<double>(WatchNowMs());
    w.last_wake.push_back(last_wake);
    std::thread(WatchCpu, cpu, last_wake).detach();
  }
}

bool InTime(bool right, const TimedCall& span, const std::string& what) {
  Watch& w = TheWatch();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    ++w.judged;
  }
  if (right) return true;
  AwaitWatchersPast(span.end_ms + kStallMarginMs);
  std::lock_guard<std::mutex> lock(w.mutex);
  for (const auto& [from, to] : w.stalls) {
    if (to < span.start_ms - kStallMarginMs) continue;
    if (from > span.end_ms + kStallMarginMs) continue;
    ++w.excused;
    std::printf(
        "[stall] %s: the machine stopped a CPU for %.1f ms while the call "
        "ran; the result is not judged\n",
        what.c_str(), to - from);
    return true;
  }
  return false;
}

}  // namespace pelcor::test
