// `pelcor selftest`: the PC side's latency (plug_checks.h): one byte out
// through the plug and back, kLatencySamples times, less the byte's time on
// the wire (on a plug, RX hears each bit as TX sends it). What is left is
// what the PC side adds to every exchange with the device: a USB adapter's
// latency timer (an FTDI one holds what it receives 16 ms unless set
// lower), a hub, a slow driver. It is judged against what the library's
// reply windows leave it at each speed where they are fixed.
#include <algorithm>
#include <vector>

#include "platform/serial.h"
#include "tools/base/console.h"
#include "tools/device/device_values.h"
#include "tools/selftest/plug_checks.h"
#include "tools/selftest/selftest_limits.h"

namespace pelcor::cli {

namespace {

// The device's speeds with fixed reply windows, slowest first.
std::vector<std::int32_t> FixedWindowSpeeds() {
  std::vector<std::int32_t> speeds;
  for (const std::int32_t speed : kDeviceSpeeds) {
    if (speed >= PELCOR_FIXED_TIMEOUTS_FROM_SPEED) speeds.push_back(speed);
  }
  std::sort(speeds.begin(), speeds.end());
  return speeds;
}

}  // namespace

void CheckLatency(PlugPort& plug, std::int32_t speed, Tally& tally) {
  if (speed == 0) {
    tally.Add(Mark::kNotApplicable,
              "the PC side's latency not measured: the bytes came back "
              "whole at no speed");
    return;
  }
  const int s = static_cast<int>(speed);
  if (!plug.SetSpeed(speed)) {
    tally.Add(Mark::kProblem, Fmt("the PC side's latency not measured: the "
                                  "port would not take %d bit/s again (%s)",
                                  s, ErrorText(plug.error()).c_str()));
    return;
  }
  const std::int64_t byte_ns = WireNs(speed, 1);
  std::vector<std::int64_t> samples;
  int lost = 0;
  for (int i = 0; i < kLatencySamples; ++i) {
    const std::uint8_t out = static_cast<std::uint8_t>(0x55 + 37 * i);
    std::uint8_t in = 0;
    std::size_t got = 0;
    if (!plug.Purge()) break;
    const std::int64_t start = os::MonotonicNanos();
    if (!plug.Write(&out, 1, kLatencyGiveUpMs) ||
        !plug.Read(&in, 1, kLatencyGiveUpMs, &got)) {
      break;
    }
    const std::int64_t took = os::MonotonicNanos() - start;
    if (got == 1 && in == out) {
      samples.push_back(std::max<std::int64_t>(0, took - byte_ns));
    } else {
      ++lost;
    }
  }
  const int tried = static_cast<int>(samples.size()) + lost;
  if (tried < kLatencySamples) {
    tally.Add(Mark::kProblem, Fmt("the PC side's latency: the port failed "
                                  "after %d round trips (%s)",
                                  tried, ErrorText(plug.error()).c_str()));
    return;
  }
  if (lost > 0) {
    tally.Add(Mark::kProblem,
              Fmt("the PC side's latency: %d of %d single bytes did not come "
                  "back within %lld ms at %d bit/s: the line loses bytes",
                  lost, kLatencySamples,
                  static_cast<long long>(kLatencyGiveUpMs), s));
    return;
  }
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  const std::int64_t median = (samples[(n - 1) / 2] + samples[n / 2]) / 2;
  const std::int64_t worst = samples.back();
  const std::vector<std::int32_t> speeds = FixedWindowSpeeds();
  std::vector<std::int32_t> missed;
  for (const std::int32_t at : speeds) {
    if (worst >= LatencyRoomNs(at)) missed.push_back(at);
  }
  const std::string measured = Fmt(
      "the PC side's latency: median %.2f ms, worst %.2f ms over %d one-byte "
      "round trips at %d bit/s, less the byte's %.2f ms on the wire. The "
      "library waits %d ms for a one-byte reply and %d ms for four, which "
      "from %d bit/s up leave it %.1f ms (at %d bit/s) to %.1f ms once the "
      "bytes have crossed the wire",
      Ms(median), Ms(worst), kLatencySamples, s, Ms(byte_ns),
      PELCOR_ONE_BYTE_REPLY_MS, PELCOR_FOUR_BYTE_REPLY_MS,
      static_cast<int>(speeds.front()), Ms(LatencyRoomNs(speeds.front())),
      static_cast<int>(speeds.front()), Ms(LatencyRoomNs(speeds.back())));
  if (missed.empty()) {
    tally.Add(Mark::kOk, measured +
                             ": the device's replies come in time, if it "
                             "answers within the rest");
    return;
  }
  const bool every_time = median >= LatencyRoomNs(missed.back());
  tally.Add(Mark::kProblem,
            measured + ": " + (every_time ? "" : "some ") +
                "replies will be missed at " + SpeedList(missed) +
                " bit/s (Ping gives 0, ReadPosition keeps the last count). "
                "An FTDI adapter holds what it receives for its latency "
                "timer, 16 ms unless set lower (`pelcor doctor` reads it and "
                "says how to set 1 ms); a USB hub or a slow driver adds its "
                "own delay: plug the adapter into the PC itself, or use "
                "another");
}

}  // namespace pelcor::cli
