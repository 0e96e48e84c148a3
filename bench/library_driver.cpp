// The library's party: every export of libpelcor.so called on COM1, which
// points at the simulated device's terminal, through the cases of cases.h.
// Each call is timed on the monotonic clock and the calling thread's CPU
// clock, and its result checked where the kind of device settles it.
#include <time.h>

#include <functional>
#include <optional>
#include <string>

#include "bench/parties.h"
#include "pelcor.h"

namespace pelcor::bench {
namespace {

constexpr int kPort = 1;

// Times `call` once: wall and thread CPU.
Sample TimeOne(const std::function<void()>& call) {
  const std::int64_t c0 = Nanos(CLOCK_THREAD_CPUTIME_ID);
  const std::int64_t t0 = Nanos(CLOCK_MONOTONIC);
  call();
  const std::int64_t t1 = Nanos(CLOCK_MONOTONIC);
  const std::int64_t c1 = Nanos(CLOCK_THREAD_CPUTIME_ID);
  return {t1 - t0, c1 - c0};
}

// The expected result of each export on this kind of device, where it has
// one that the kind settles; std::nullopt otherwise.
std::optional<int32_t> Expected(const std::string& name, Kind kind) {
  const bool answers = kind == Kind::kAnswering;
  if (name == "Ping") return answers ? 1 : 0;
  if (name == "EnableIndex" || name == "DisableIndex") return answers ? 0 : 1;
  if (name == "ReadPosition" || name == "PassedCompare") return std::nullopt;
  return 0;
}

}  // namespace

Run RunLibrary(sim::PtyDevice& device, Kind kind, const Options& o) {
  return RunLibrary(
      device.slave_path(), [&device] { return device.model()->count(); }, kind,
      o);
}

Run RunLibrary(const std::string& where,
               const std::function<std::int32_t()>& count, Kind kind,
               const Options& o) {
  Run run;
  run.cpu_clock = "CLOCK_THREAD_CPUTIME_ID of the calling thread";
  if (InitComm(kPort) != 0) {
    run.skipped = "InitComm failed on " + where;
    return run;
  }
  for (const Case& c : kCases) {
    const std::string name = c.name;
    std::vector<Sample>& out = run.samples[name];
    for (int i = 0; i < o.warmup + o.samples; ++i) {
      int32_t got = 0;
      std::function<void()> call;
      if (name == "ReadPosition") {
        call = [&] { got = ReadPosition(kPort); };
      } else if (name == "ResetCounter") {
        call = [&] { got = ResetCounter(kPort); };
      } else if (name == "Initialize") {
        call = [&] { got = Initialize(kPort, kSetupByte, SetupValue(i)); };
      } else if (name == "SetMultiplier") {
        call = [&] { got = SetMultiplier(kPort, Multiplier(i)); };
      } else if (name == "SetPosition") {
        call = [&] { got = SetPosition(kPort, PositionValue(i)); };
      } else if (name == "Ping") {
        call = [&] { got = Ping(kPort); };
      } else if (name == "SetCompare") {
        call = [&] { got = SetCompare(kPort, CompareValue(i)); };
      } else if (name == "PassedCompare") {
        call = [&] { got = PassedCompare(kPort); };
      } else if (name == "EnableIndex") {
        call = [&] { got = EnableIndex(kPort); };
      } else if (name == "DisableIndex") {
        call = [&] { got = DisableIndex(kPort); };
      } else if (name == "InitComm") {
        CloseComm(kPort);
        call = [&] { got = InitComm(kPort); };
      } else if (name == "CloseComm") {
        if (i > 0) InitComm(kPort);  // the port is open on the first
        call = [&] { got = CloseComm(kPort); };
      } else if (name == "ChangeLocalBaudRate") {
        call = [&] { got = ChangeLocalBaudRate(kPort, Speed(i)); };
      } else if (name == "ChangeBaud") {
        call = [&] { got = ChangeBaud(kPort, Speed(i)); };
      }
      const Sample s = TimeOne(call);
      if (i >= o.warmup) out.push_back(s);
      std::optional<int32_t> want = Expected(name, kind);
      if (name == "ReadPosition" && kind == Kind::kAnswering) {
        want = count();
      }
      if (want && got != *want) {
        run.wrong.push_back(name + " gave " + std::to_string(got) +
                            ", expected " + std::to_string(*want));
      }
    }
    // Leave the port open, and both ends at the opening speed.
    if (name == "CloseComm") InitComm(kPort);
    if (name == "ChangeLocalBaudRate") ChangeLocalBaudRate(kPort, kHomeSpeed);
    if (name == "ChangeBaud") ChangeBaud(kPort, kHomeSpeed);
  }
  CloseComm(kPort);
  return run;
}

}  // namespace pelcor::bench
