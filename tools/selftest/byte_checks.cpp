// `pelcor selftest`: every byte value out through the plug and back, at each
// of the device's speeds (plug_checks.h). The bytes must come back whole,
// and in the time the wire takes for them (selftest_limits.h): sooner means
// the port does not run at that speed, later that it runs slower or holds
// bytes back.
#include <array>
#include <cstddef>
#include <numeric>
#include <vector>

#include "platform/serial.h"
#include "tools/base/console.h"
#include "tools/device/device_values.h"
#include "tools/selftest/plug_checks.h"
#include "tools/selftest/selftest_limits.h"

namespace pelcor::cli {

namespace {

using Bytes = std::array<std::uint8_t, kByteValues>;

// The speed every port opens at first, then the others fastest first.
std::vector<std::int32_t> TestOrder() {
  std::vector<std::int32_t> order{kOpeningSpeed};
  for (const std::int32_t speed : kDeviceSpeeds) {
    if (speed != kOpeningSpeed) order.push_back(speed);
  }
  return order;
}

// The 256 byte values out and back at one speed.
struct Trip {
  std::int32_t speed = 0;
  bool speed_taken = false;
  bool failed = false;  // the layer failed while sending or reading
  std::uint32_t error = 0;
  Bytes out{}, in{};
  std::size_t got = 0;       // back within the bound and as long again
  std::int64_t took_ns = 0;  // from the write to the last byte back
};

Trip SendEveryValue(PlugPort& plug, std::int32_t speed) {
  Trip t;
  t.speed = speed;
  std::iota(t.out.begin(), t.out.end(), 0);
  if (!plug.SetSpeed(speed)) {
    t.error = plug.error();
    return t;
  }
  t.speed_taken = true;
  const std::int64_t latest = LatestNs(WireNs(speed, kByteValues));
  const std::int64_t latest_ms = latest / kNanosPerMs + 1;
  std::size_t got = 0;
  t.failed = !plug.Purge();
  const std::int64_t start = os::MonotonicNanos();
  t.failed = t.failed || !plug.Write(t.out.data(), t.out.size(), latest_ms);
  if (!t.failed) {
    const std::int64_t left = latest - (os::MonotonicNanos() - start);
    t.failed =
        !plug.Read(t.in.data(), t.in.size(), left / kNanosPerMs + 1, &got);
    t.got = got;
  }
  // Bytes that missed the bound may still come, late: as long again.
  if (!t.failed && t.got > 0 && t.got < t.in.size()) {
    t.failed =
        !plug.Read(t.in.data() + t.got, t.in.size() - t.got, latest_ms, &got);
    t.got += got;
  }
  t.took_ns = os::MonotonicNanos() - start;
  if (t.failed) t.error = plug.error();
  return t;
}

// Judges one speed's bytes on their line; whether they came back whole, in
// time or not.
bool Judge(const Trip& t, Tally& tally) {
  const int s = static_cast<int>(t.speed);
  if (!t.speed_taken) {
    tally.Add(Mark::kProblem,
              Fmt("%d bit/s: the port would not take this speed (%s): the "
                  "device cannot run at it on this adapter",
                  s, ErrorText(t.error).c_str()));
    return false;
  }
  if (t.failed) {
    tally.Add(Mark::kProblem, Fmt("%d bit/s: the port failed while the bytes "
                                  "went out and back (%s)",
                                  s, ErrorText(t.error).c_str()));
    return false;
  }
  const std::int64_t wire = WireNs(t.speed, kByteValues);
  const std::int64_t latest = LatestNs(wire);
  if (t.got == 0) {
    tally.Add(Mark::kProblem,
              Fmt("%d bit/s: no byte came back within %.1f ms: nothing joins "
                  "TX to RX (DB9 pins 3 and 2), or no plug is on the port",
                  s, Ms(latest)));
    return false;
  }
  std::size_t wrong = 0, first = 0;
  for (std::size_t i = 0; i < t.got; ++i) {
    if (t.in[i] != t.out[i] && wrong++ == 0) first = i;
  }
  if (t.got < t.out.size() || wrong > 0) {
    std::string text = Fmt("%d bit/s: %zu of the %d byte values came back", s,
                           t.got, kByteValues);
    if (wrong > 0) {
      text +=
          Fmt(", %zu of them changed (the first: 0x%02X came back as "
              "0x%02X)",
              wrong, t.out[first], t.in[first]);
    }
    tally.Add(Mark::kProblem,
              text + Fmt(": the line loses or garbles bytes at %d bit/s, as "
                         "it would the device's frames (a loose plug, a long "
                         "cable, an adapter that cannot make this speed)",
                         s));
    return false;
  }
  const std::string whole =
      Fmt("%d bit/s: all %d byte values came back whole", s, kByteValues);
  const std::int64_t earliest = EarliestNs(wire);
  if (t.took_ns < earliest) {
    tally.Add(Mark::kProblem,
              whole + Fmt(", but in %.1f ms, sooner than their %.1f ms on "
                          "the wire allow (at least %.1f ms): the port does "
                          "not run at %d bit/s (a pseudo-terminal has no "
                          "line rate; a driver may keep another speed than "
                          "it was given), so the device would not read it",
                          Ms(t.took_ns), Ms(wire), Ms(earliest), s));
  } else if (t.took_ns > latest) {
    tally.Add(Mark::kProblem,
              whole + Fmt(", but in %.1f ms, past the bound of %.1f ms "
                          "(%.1f ms on the wire): the port runs slower than "
                          "%d bit/s, or holds bytes back",
                          Ms(t.took_ns), Ms(latest), Ms(wire), s));
  } else {
    tally.Add(Mark::kOk, whole + Fmt(", in %.1f ms (%.1f ms on the wire, "
                                     "bound %.1f ms)",
                                     Ms(t.took_ns), Ms(wire), Ms(latest)));
  }
  return true;
}

}  // namespace

std::int32_t CheckBytes(PlugPort& plug, Tally& tally) {
  std::int32_t fastest_whole = 0;
  const std::vector<std::int32_t> order = TestOrder();
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Trip t = SendEveryValue(plug, order[i]);
    if (Judge(t, tally) && order[i] > fastest_whole) fastest_whole = order[i];
    if (i == 0 && t.speed_taken && !t.failed && t.got == 0) {
      // Nothing comes back at all: the other speeds would say the same.
      tally.Add(Mark::kNotApplicable,
                Fmt("the other %zu speeds not tried: no byte comes back at "
                    "%d bit/s",
                    order.size() - 1, static_cast<int>(order[0])),
                static_cast<int>(order.size() - 1));
      break;
    }
  }
  return fastest_whole;
}

}  // namespace pelcor::cli
