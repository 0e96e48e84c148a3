#include "pty_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace pelcor::test {

BarePty::BarePty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name, sizeof name) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  slave_path_ = name;
}

BarePty::~BarePty() { CloseMaster(); }

void BarePty::CloseMaster() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

double NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double ThreadCpuMs() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void PointPortAt(int port, const std::string& path) {
  char name[] = "PELCOR_COM0";
  name[10] = static_cast<char>('0' + port);
  setenv(name, path.c_str(), 1);
}

namespace {

struct Stalls {
  std::mutex mutex;
  bool started = false;
  std::vector<std::pair<double, double>> seen;  // from, to (NowMs)
};

Stalls& TheStalls() {
  static Stalls* stalls = new Stalls;  // outlives the watching threads
  return *stalls;
}

void Watch(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  for (;;) {
    const double before = NowMs();
    const timespec tick{0, 1'000'000};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &tick, nullptr);
    const double after = NowMs();
    if (after - before - 1 >= kStallMs) {
      std::lock_guard<std::mutex> lock(TheStalls().mutex);
      TheStalls().seen.emplace_back(before + 1, after);
    }
  }
}

}  // namespace

void StartStallWatch() {
  Stalls& s = TheStalls();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.started) return;
  s.started = true;
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &cpus)) std::thread(Watch, cpu).detach();
  }
}

bool MachineStalledSince(double since_ms, const std::string& what) {
  Stalls& s = TheStalls();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto it = s.seen.rbegin(); it != s.seen.rend(); ++it) {
    if (it->second <= since_ms) continue;
    std::printf(
        "[stall] %s: the machine stopped a CPU for %.1f ms %.1f ms "
        "in; the result is not judged\n",
        what.c_str(), it->second - it->first,
        std::max(0.0, it->first - since_ms));
    return true;
  }
  return false;
}

}  // namespace pelcor::test
