// What `pelcor sim` and `pelcor demo` share about the simulated device they
// run (on a pseudo-terminal or behind an RFC 2217 server): the log of the
// frames it takes in and of what happens on the PC side, and its compare
// output. POSIX only.
#ifndef PELCOR_TOOLS_SIM_SIM_VIEW_H
#define PELCOR_TOOLS_SIM_SIM_VIEW_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim/pty_device.h"
#include "sim/rfc2217_device.h"
#include "tools/base/console.h"

namespace pelcor::cli {

// The frames the device takes in. Its trace runs on the device's thread, so
// they are kept here under a lock and printed by the main thread.
class FrameLog {
 public:
  struct Entry {
    Clock::time_point at;
    sim::Frame frame;
  };

  template <class Device>
  void Attach(Device& device) {
    device.SetTrace([this](Clock::time_point at, const sim::Frame& f) {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back({at, f});
      arrived_.notify_all();
    });
  }

  // The PC side's settings as its line library or the server's client sets
  // them, as text.
  template <class Device>
  void AttachLine(Device& device) {
    device.SetLineTrace(
        [this](Clock::time_point at, std::uint32_t speed, std::uint32_t lines) {
          char text[96];
          std::snprintf(text, sizeof text, "PC side: %u bit/s, DTR %s, RTS %s",
                        speed, lines & PELCOR_LINE_DTR ? "on" : "off",
                        lines & PELCOR_LINE_RTS ? "on" : "off");
          std::lock_guard<std::mutex> lock(mutex_);
          notes_.push_back({at, text});
        });
  }
  // The server's clients as they come and go.
  void AttachClients(sim::Rfc2217Device& device) {
    device.SetClientTrace(
        [this](Clock::time_point at, const std::string& what) {
          std::lock_guard<std::mutex> lock(mutex_);
          notes_.push_back({at, "client " + what});
        });
  }
  // What was noted of the PC side since the last call, as text.
  std::vector<std::pair<Clock::time_point, std::string>> TakeNotes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<Clock::time_point, std::string>> out;
    out.swap(notes_);
    return out;
  }

  // Waits until `n` frames are in, or for `patience`, then takes them all.
  std::vector<Entry> Take(std::size_t n = 0,
                          Clock::duration patience = Clock::duration::zero()) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, patience, [&] { return entries_.size() >= n; });
    std::vector<Entry> out;
    out.swap(entries_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Entry> entries_;
  std::vector<std::pair<Clock::time_point, std::string>> notes_;
};

// The compare output as the device drives it, with the two values that make
// it.
struct CompareState {
  bool cts;
  std::int32_t count;
  std::int32_t compare;
};

template <class Device>
CompareState Sample(Device& device) {
  auto m = device.model();
  return {m->cts(), m->count(), m->compare_value()};
}
// "on (count 1500 >= compare value 1500)".
std::string CompareText(const CompareState& s);

}  // namespace pelcor::cli

#endif
