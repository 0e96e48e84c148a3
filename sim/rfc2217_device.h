// The simulated counter device behind a serial device server that speaks
// Telnet with the COM-PORT-OPTION (RFC 2217), over TCP (POSIX only): a
// background thread runs a CounterDevice and serves it to one client at a
// time, so that a host reaches it as a network serial port. The protocol's
// side of a session is Rfc2217Session (rfc2217_session.h); this is the
// socket, the line's pacing and the device.
//
//  - One client at a time. A second one that connects while a client is
//    served is accepted and closed at once (it reads end of file), as a
//    serial server closes a connection to a port in use. When the client
//    closes, the device keeps running with its state (count, speed, load)
//    and the next client gets a fresh session: the PC side at 9600 bit/s,
//    8N1, DTR and RTS on, the modem-state mask 255. The bytes a client sent
//    just before it closed still reach the device, as a serial server's
//    port still sends what it was given, and the next client is taken only
//    once they have (it waits in the listening queue until then); what the
//    device sends while no client is there is lost.
//  - The PC side's line: each data byte from the client takes ten bit times
//    at the speed the client set (SET-BAUDRATE) and reaches the device when
//    its last bit arrives, one after another (sim/line/wire_in.h, as on the
//    simulated line of pty_device.h); a speed change while a byte is on the
//    wire garbles it. Replies leave one byte time apart at the device's
//    speed, escaped; the late, silent, echo, short and chatter faults act as
//    on the pseudo-terminal.
//  - With Options::check_speed, a byte sent (or garbled) at another speed
//    than the device's is lost, and so is a byte of the device's that
//    reaches a PC side running at another speed.
//  - CTS, the compare output, is reported with NOTIFY-MODEMSTATE each time
//    the device's thread sees it changed (after each byte the device takes
//    in, and when a model() handle is released): two changes between two
//    looks make none.
//  - Memory is bounded whatever a client sends: the server reads no more
//    from the socket while kMaxQueued bytes (or as many speed changes) are
//    on their way to the device, or kMaxUnsent bytes wait to go to the
//    client; replies beyond kMaxQueued waiting to leave are lost.
//
// Thread safety: model() locks the model for the life of the handle it
// gives; the other public calls may come from any thread. The trace
// callbacks run on the device's thread, with no lock held.
#ifndef PELCOR_SIM_RFC2217_DEVICE_H
#define PELCOR_SIM_RFC2217_DEVICE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/counter_device.h"
#include "sim/line/wire_in.h"
#include "sim/rfc2217_session.h"

namespace pelcor::sim {

class Rfc2217Device final : private SerialSide {
 public:
  using Clock = std::chrono::steady_clock;
  using Trace = std::function<void(Clock::time_point, const Frame&)>;
  // The PC side's speed and its DTR and RTS (PELCOR_LINE_DTR,
  // PELCOR_LINE_RTS), when a session starts and when the client changes
  // them.
  using LineTrace = std::function<void(Clock::time_point, std::uint32_t speed,
                                       std::uint32_t lines)>;
  // A client came, was turned away or went, with its address:
  // "127.0.0.1:40000 connected".
  using ClientTrace =
      std::function<void(Clock::time_point, const std::string& what)>;

  struct Options {
    std::string host = "127.0.0.1";  // a numeric address or a host name
    std::uint16_t port = 0;          // 0: any free one (see port())
    bool check_speed = false;
  };

  static constexpr std::size_t kMaxQueued = 4096;
  static constexpr std::size_t kMaxUnsent = 64 * 1024;

  class Locked {
   public:
    CounterDevice* operator->() const { return &owner_->model_; }
    CounterDevice& operator*() const { return owner_->model_; }
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    friend class Rfc2217Device;
    explicit Locked(Rfc2217Device* owner)
        : owner_(owner), lock_(owner->mutex_) {}
    Rfc2217Device* owner_;
    std::unique_lock<std::mutex> lock_;
  };

  // Listens on options.host and options.port and starts the device. Throws
  // std::system_error if it cannot listen there.
  explicit Rfc2217Device(Options options);
  ~Rfc2217Device();
  Rfc2217Device(const Rfc2217Device&) = delete;
  Rfc2217Device& operator=(const Rfc2217Device&) = delete;

  // The address it listens on, as given, and the port it is bound to.
  const std::string& host() const { return options_.host; }
  std::uint16_t port() const { return port_; }
  Clock::time_point started_at() const { return started_at_; }

  Locked model() { return Locked(this); }
  // Shorthands that take the lock for one call.
  void Move(std::int64_t edges) { model()->Move(edges); }
  void IndexPulse() { model()->IndexPulse(); }
  bool Cts() { return model()->cts(); }
  void SetFaults(const Faults& faults) { model()->set_faults(faults); }

  // Replaces a trace callback (an empty one turns it off).
  void SetTrace(Trace trace) { Set(trace_, std::move(trace)); }
  void SetLineTrace(LineTrace trace) { Set(line_trace_, std::move(trace)); }
  void SetClientTrace(ClientTrace trace) {
    Set(client_trace_, std::move(trace));
  }

  // Closes the client's connection and the listening socket and stops the
  // thread; waits until all are done. Idempotent.
  void Stop();
  bool running() const { return running_; }

 private:
  struct Outgoing {
    Clock::time_point due;
    std::uint8_t byte;
    std::uint32_t speed;
  };

  template <class T>
  void Set(T& callback, T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = std::move(value);
  }
  void Run();
  void Wake();
  void Accept(Clock::time_point now);
  void EndSession(Clock::time_point now, const char* why);
  void ReadClient(Clock::time_point now);
  void TakeArrivals(Clock::time_point now);
  void CheckModem();
  void Chatter(Clock::time_point now);
  void SendDue(Clock::time_point now);
  void Flush();
  void FreshWire(std::int64_t at_ns);
  void LogSpeed(std::int64_t at);
  std::int64_t NextEventNs();
  bool Reading() const;
  bool Accepting() const;
  void TraceLine(std::int64_t at_ns);
  void TraceClient(Clock::time_point at, const std::string& what);

  // SerialSide: the session's calls, on the device's thread.
  void Write(std::uint8_t byte) override;
  void SetSpeed(std::uint32_t speed) override;
  void SetLines(bool dtr, bool rts) override;
  void Purge(bool from_device, bool to_device) override;
  std::uint8_t ModemState() override;

  Options options_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  int wake_[2] = {-1, -1};
  Clock::time_point started_at_;

  std::mutex mutex_;  // guards model_, the traces and stop_
  CounterDevice model_;
  Trace trace_;
  LineTrace line_trace_;
  ClientTrace client_trace_;
  bool stop_ = false;
  std::atomic<bool> running_{false};

  // The device thread's own.
  int client_ = -1;
  bool client_closing_ = false;  // it has sent all it will send
  std::string peer_;
  std::optional<Rfc2217Session> session_;
  std::uint32_t host_speed_ = 0;
  std::uint32_t host_lines_ = 0;
  WireIn wire_in_;
  std::size_t queued_ = 0;        // bytes on the wire to the device
  std::size_t held_changes_ = 0;  // speed changes behind those bytes
  std::int64_t event_ns_ = 0;     // the last event from the client
  std::deque<Outgoing> outgoing_;
  Clock::time_point out_free_{};      // when the line back is free
  std::vector<std::uint8_t> unsent_;  // escaped, for the socket
  bool cts_ = false;
  bool chattering_ = false;
  Clock::time_point next_chatter_{};

  std::mutex end_mutex_;  // serialises Stop()
  std::thread thread_;
};

}  // namespace pelcor::sim

#endif
