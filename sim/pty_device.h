// The simulated counter device on a new pseudo-terminal (POSIX only): a
// background thread runs a CounterDevice on the master side, and anything
// that opens slave_path() talks to it as to a device on a serial port.
//
//  - The slave is put in raw mode at creation, and one slave descriptor stays
//    open inside this object for its whole life, so the master never sees a
//    hang-up: a client may open, close and reopen the slave at will. Bytes
//    the device sends while no client has the slave open wait in its input
//    queue, as on a real port. Because the terminal never closes, state kept
//    per terminal outlives a client's close: a client that takes it with
//    TIOCEXCL should give it back with TIOCNXCL before closing, or a reopen
//    fails with EBUSY (except for root).
//  - Replies are written as soon as the frame is in, or late_ns later with
//    the late fault. Chatter writes its byte one byte time apart at the
//    device's speed; a chatter byte that does not fit into a full queue is
//    lost. Silent, echo and short replies come from the model.
//  - With Options::line (the default) the terminal is also a simulated
//    line, for a host whose process preloads the line library
//    (sim/line/host_preload.c) and lists line_path(), or the folder of
//    lines it is in (sim/line/line_folder.h), in PELCOR_SIM_LINES: each
//    byte the host writes takes ten bit times at the PC side's speed and is
//    taken in when its last bit arrives; a speed change while it is on the
//    wire garbles it; replies leave paced the same way; CTS carries the
//    compare output (model()->cts()); the host's speed and DTR and RTS reach
//    the device as they change (SetLineTrace). A host without the library
//    sees a plain pseudo-terminal: bytes move at once, no modem lines.
//  - With Options::far_end a loopback plug takes the device's place, for a
//    host that tests its port with one (`pelcor selftest`): each byte the
//    host writes comes back to it, on the line as its last bit arrives
//    (the host hears each bit as it sends it) and at the speed it went at,
//    so lost when the host has changed speed since; the host's RTS drives
//    CTS and its DTR drives DSR as they change (kLoopbackNoCts: no RTS-CTS
//    wire, CTS stays off). The model and the frame trace are then unused.
//    A host without the line library gets its bytes back at once.
//  - With Options::check_speed, a byte is lost when it was sent at another
//    speed than the device's, as on a real line. For a host without the
//    line library the speed is read from the terminal when the device takes
//    the byte in, so a host that changes speed right after a write may race
//    it; the option is off by default.
//  - Vanish() makes the device go away: the master is closed, so the slave
//    side sees a hang-up (reads give end of file or EIO, writes EIO).
//
// Thread safety: model() locks the model for the life of the handle it
// gives; the other public calls may come from any thread. The trace callback
// runs on the device's thread, with no lock held.
#ifndef PELCOR_SIM_PTY_DEVICE_H
#define PELCOR_SIM_PTY_DEVICE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/counter_device.h"
#include "sim/line/line_file.h"
#include "sim/line/wire_in.h"

namespace pelcor::sim {

class PtyDevice {
 public:
  using Clock = std::chrono::steady_clock;
  // Called for each frame the device has taken in, at the time it came.
  using Trace = std::function<void(Clock::time_point, const Frame&)>;
  // Called when the host changes the PC side's speed or its modem lines
  // (PELCOR_LINE_DTR, PELCOR_LINE_RTS), as its line library reports them.
  using LineTrace = std::function<void(Clock::time_point, std::uint32_t speed,
                                       std::uint32_t lines)>;

  // What is at the line's far end.
  enum class FarEnd {
    kDevice,         // the counter device, model()
    kLoopback,       // a loopback plug: TX to RX, RTS to CTS, DTR to DSR
    kLoopbackNoCts,  // the same plug without its RTS-CTS wire
  };

  struct Options {
    bool check_speed = false;
    // A simulated line (line_path()): for a host that preloads the line
    // library, bytes take their time on the wire both ways, CTS carries the
    // compare output and the host's speed changes reach the device as they
    // happen.
    bool line = true;
    FarEnd far_end = FarEnd::kDevice;
  };

  // The model, locked while the handle lives. Releasing it wakes the device,
  // so new faults (chatter) take effect at once.
  class Locked {
   public:
    CounterDevice* operator->() const { return &owner_->model_; }
    CounterDevice& operator*() const { return owner_->model_; }
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    friend class PtyDevice;
    explicit Locked(PtyDevice* owner);
    PtyDevice* owner_;
    std::unique_lock<std::mutex> lock_;
  };

  // Opens the pseudo-terminal and starts the device. Throws std::system_error
  // if the terminal cannot be made.
  PtyDevice() : PtyDevice(Options()) {}
  explicit PtyDevice(Options options);
  // Stops the device.
  ~PtyDevice();
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  // The terminal to open, e.g. "/dev/pts/3".
  const std::string& slave_path() const { return slave_path_; }
  // The line's shared file, for the host's PELCOR_SIM_LINES ("" without a
  // line).
  std::string line_path() const { return line_ ? line_->path() : ""; }
  Clock::time_point started_at() const { return started_at_; }

  Locked model() { return Locked(this); }
  // Shorthands that take the lock for one call.
  void Move(std::int64_t edges);
  void IndexPulse();
  bool Cts();
  void SetFaults(const Faults& faults);

  // One byte sent unasked, at once.
  void SendUnasked(std::uint8_t byte);
  // Keeps the terminal's input queue full of chatter bytes (the model's
  // chatter_byte) for as long as it is on: a line that never falls quiet,
  // even while this machine leaves the device's thread unscheduled for
  // tens of milliseconds, which the paced chatter fault cannot promise.
  void SetFlood(bool on);
  // Replaces the trace callback (an empty one turns tracing off).
  void SetTrace(Trace trace);
  void SetLineTrace(LineTrace trace);

  // Stops the thread and closes the terminal; waits until both are done.
  // Idempotent.
  void Stop();
  // Closes the master, as if the device were unplugged, and stops the
  // thread; waits until both are done. The slave path then stays dead.
  void Vanish();
  bool running() const;
  // The bytes a loopback plug has handed back so far.
  std::uint64_t looped_bytes() const { return looped_bytes_; }

 private:
  struct Pending {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
    std::uint32_t speed = 0;  // on a line: the speed it goes at
  };

  void Run();
  void Wake();
  void End(bool vanish);
  void TakeIn(const std::uint8_t* bytes, std::size_t n, Clock::time_point now);
  void TakeByte(std::uint8_t byte, std::uint32_t line_baud, bool garbled,
                Clock::time_point at);
  void ReadLog();
  void TakeArrivals(std::int64_t now_ns);
  // The device's modem lines on the line: CTS is the compare output. Called
  // with mutex_ held (or before the thread starts). A plug's lines follow
  // the host's instead (ReadLog).
  void PublishLines();
  void Send(Clock::time_point due, std::vector<std::uint8_t> bytes,
            std::uint32_t speed);
  void WriteDue(Clock::time_point now);
  std::uint32_t TerminalBaud() const;

  Options options_;
  std::string slave_path_;
  int master_ = -1;
  int slave_ = -1;  // held open so the master never hangs up
  int wake_[2] = {-1, -1};
  Clock::time_point started_at_;

  std::unique_ptr<LineFile> line_;

  std::mutex mutex_;  // guards model_, trace_s, unasked_, flood_, stop_
  CounterDevice model_;
  Trace trace_;
  LineTrace line_trace_;
  std::vector<std::uint8_t> unasked_;
  bool flood_ = false;
  bool stop_ = false;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> looped_bytes_{0};

  // The device thread's own.
  std::deque<Pending> outgoing_;
  WireIn wire_in_;
  Clock::time_point out_free_{};  // when the line back to the host is free
  Clock::time_point next_chatter_{};
  bool chattering_ = false;

  std::mutex end_mutex_;  // serialises Stop() and Vanish()
  std::thread thread_;
};

}  // namespace pelcor::sim

#endif
