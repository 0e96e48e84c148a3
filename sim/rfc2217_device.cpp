// The simulated device behind an RFC 2217 serial device server: the
// listening socket, the one client's connection, the line's pacing both ways
// and the device's thread (rfc2217_device.h).
#include "sim/rfc2217_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "sim/line/line_speeds.h"
#include "sim/line/line_state.h"
#include "sim/tcp_listener.h"
#include "src/platform/rfc2217.h"

namespace pelcor::sim {

namespace {

constexpr std::uint32_t kLinesOn = PELCOR_LINE_DTR | PELCOR_LINE_RTS;

std::int64_t Ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
      .count();
}

std::chrono::steady_clock::time_point At(std::int64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

std::chrono::nanoseconds ByteTime(std::uint32_t baud) {
  return std::chrono::nanoseconds(pelcor_sim_byte_ns(baud));
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Rfc2217Device::Locked::~Locked() {
  lock_.unlock();
  owner_->Wake();  // at once: the compare output may have changed
}

Rfc2217Device::Rfc2217Device(Options options) : options_(std::move(options)) {
  listen_ = ListenTcp(options_.host, options_.port);
  port_ = BoundPort(listen_);
  if (port_ == 0 || ::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
    const int e = errno;
    CloseFd(listen_);
    throw std::system_error(e, std::generic_category(), "listening socket");
  }
  cts_ = model_.cts();
  started_at_ = Clock::now();
  running_ = true;
  thread_ = std::thread(&Rfc2217Device::Run, this);
}

Rfc2217Device::~Rfc2217Device() {
  Stop();
  CloseFd(wake_[0]);
  CloseFd(wake_[1]);
}

void Rfc2217Device::Stop() {
  std::lock_guard<std::mutex> end(end_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  CloseFd(listen_);
}

void Rfc2217Device::Wake() {
  if (wake_[1] < 0) return;
  const std::uint8_t b = 1;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &b, 1);
}

// --- The client's side ------------------------------------------------------

void Rfc2217Device::Accept(Clock::time_point now) {
  std::string peer;
  int fd = AcceptTcp(listen_, peer);
  if (fd < 0) return;
  if (client_ >= 0) {
    CloseFd(fd);  // the port is in use
    TraceClient(now, peer + " refused: the port is in use");
    return;
  }
  client_ = fd;
  peer_ = peer;
  host_speed_ = kPowerOnBaud;
  host_lines_ = kLinesOn;
  session_.emplace(static_cast<SerialSide&>(*this), host_speed_);
  event_ns_ = std::max(Ns(now), event_ns_ + 1);
  LogSpeed(event_ns_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cts_ = model_.cts();
  }
  TraceClient(now, peer_ + " connected");
  TraceLine(event_ns_);
}

void Rfc2217Device::EndSession(Clock::time_point now, const char* why) {
  CloseFd(client_);
  client_closing_ = false;
  session_.reset();
  outgoing_.clear();
  out_free_ = {};
  unsent_.clear();
  chattering_ = false;
  TraceClient(now, peer_ + " " + why);
}

// A new client waits until the one before has closed and its bytes have
// reached the device; one that comes while a client is served is taken to
// be turned away.
bool Rfc2217Device::Accepting() const {
  return client_ >= 0 ? !client_closing_ : queued_ == 0;
}

bool Rfc2217Device::Reading() const {
  return client_ >= 0 && queued_ < kMaxQueued && held_changes_ < kMaxQueued &&
         unsent_.size() < kMaxUnsent;
}

void Rfc2217Device::ReadClient(Clock::time_point now) {
  std::uint8_t buf[256];
  const ssize_t n = ::read(client_, buf, sizeof buf);
  if (n > 0) {
    session_->Take(buf, static_cast<std::size_t>(n), unsent_);
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    EndSession(now, "closed");
  }
}

void Rfc2217Device::Flush() {
  if (client_ < 0 || unsent_.empty()) return;
  const ssize_t n =
      ::send(client_, unsent_.data(), unsent_.size(), MSG_NOSIGNAL);
  if (n > 0) {
    unsent_.erase(unsent_.begin(), unsent_.begin() + n);
  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    EndSession(Clock::now(), "gone");
  }
}

// --- The line to the device -------------------------------------------------

// Events from the client keep their order on the wire: each one a
// nanosecond after the one before at the least.
std::int64_t Rfc2217Device::NextEventNs() {
  event_ns_ = std::max(Ns(Clock::now()), event_ns_ + 1);
  return event_ns_;
}

// An empty wire at the PC side's speed.
void Rfc2217Device::FreshWire(std::int64_t at_ns) {
  wire_in_ = WireIn();
  wire_in_.Log({.at_ns = static_cast<std::uint64_t>(at_ns),
                .kind = PELCOR_LINE_SETTINGS,
                .bytes = 0,
                .speed = host_speed_,
                .lines = host_lines_});
  queued_ = 0;
  held_changes_ = 0;
}

void Rfc2217Device::Write(std::uint8_t byte) {
  const std::int64_t at = NextEventNs();
  wire_in_.Log({.at_ns = static_cast<std::uint64_t>(at),
                .kind = PELCOR_LINE_WRITE,
                .bytes = 1,
                .speed = host_speed_,
                .lines = 0});
  wire_in_.Read(&byte, 1, at);
  ++queued_;
}

void Rfc2217Device::SetSpeed(std::uint32_t speed) {
  host_speed_ = speed;
  const std::int64_t at = NextEventNs();
  LogSpeed(at);
  TraceLine(at);
}

// The PC side runs at host_speed_ from `at` on.
void Rfc2217Device::LogSpeed(std::int64_t at) {
  if (queued_ == 0) {
    FreshWire(at);
  } else {
    // It reaches the bytes still on the wire: a byte it overlaps is garbled.
    wire_in_.Log({.at_ns = static_cast<std::uint64_t>(at),
                  .kind = PELCOR_LINE_SETTINGS,
                  .bytes = 0,
                  .speed = host_speed_,
                  .lines = host_lines_});
    ++held_changes_;
  }
}

void Rfc2217Device::SetLines(bool dtr, bool rts) {
  host_lines_ = (dtr ? PELCOR_LINE_DTR : 0u) | (rts ? PELCOR_LINE_RTS : 0u);
  TraceLine(NextEventNs());
}

void Rfc2217Device::Purge(bool from_device, bool to_device) {
  if (from_device) {
    outgoing_.clear();
    out_free_ = {};
  }
  if (to_device) FreshWire(NextEventNs());
}

std::uint8_t Rfc2217Device::ModemState() {
  std::lock_guard<std::mutex> lock(mutex_);
  cts_ = model_.cts();  // told now: no notice of it later
  return static_cast<std::uint8_t>(kModemDsrOn | (cts_ ? kModemCtsOn : 0));
}

// The bytes whose last bit has reached the device by `now`.
void Rfc2217Device::TakeArrivals(Clock::time_point now) {
  for (const WireIn::Arrival& a : wire_in_.Due(Ns(now))) {
    if (queued_ > 0) --queued_;
    ByteResult r;
    std::int64_t late_ns = 0;
    Trace trace;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      r = HearByte(model_, a.byte, a.speed, a.garbled, options_.check_speed);
      late_ns = model_.faults().late_ns;
      if (r.frame) trace = trace_;
    }
    const Clock::time_point at = At(a.at_ns);
    // Each byte of a reply leaves one byte time after the one before, at
    // the device's speed; what does not fit is lost, and so is all of it
    // while no client is there to take it.
    Clock::time_point due =
        std::max(at + std::chrono::nanoseconds(late_ns), out_free_);
    if (client_ < 0) r.reply.clear();
    for (std::uint8_t b : r.reply) {
      if (outgoing_.size() >= kMaxQueued) break;
      due += ByteTime(r.reply_baud);
      outgoing_.push_back({due, b, r.reply_baud});
      out_free_ = due;
    }
    if (trace) trace(at, *r.frame);
  }
  // The speed changes held behind those bytes are of no more use.
  if (queued_ == 0 && held_changes_ > 0) FreshWire(event_ns_);
}

void Rfc2217Device::CheckModem() {
  std::uint8_t state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (model_.cts() == cts_) return;
    cts_ = model_.cts();
    state = static_cast<std::uint8_t>(kModemDsrOn | (cts_ ? kModemCtsOn : 0));
  }
  if (session_) session_->ModemChanged(state, unsent_);
}

// The device's bytes that are due go to the client, escaped; one that
// reaches a PC side at another speed cannot be read there.
void Rfc2217Device::SendDue(Clock::time_point now) {
  while (!outgoing_.empty() && outgoing_.front().due <= now &&
         unsent_.size() < kMaxUnsent) {
    const Outgoing o = outgoing_.front();
    outgoing_.pop_front();
    if (options_.check_speed && o.speed != host_speed_) continue;
    std::uint8_t escaped[2];
    unsent_.insert(unsent_.end(), escaped,
                   escaped + os::rfc2217::EscapeData(&o.byte, 1, escaped));
  }
}

void Rfc2217Device::Chatter(Clock::time_point now) {
  bool chatter;
  std::uint8_t byte;
  std::uint32_t baud;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    chatter = model_.faults().chatter && client_ >= 0;
    byte = model_.faults().chatter_byte;
    baud = model_.baud();
  }
  if (chatter && !chattering_) next_chatter_ = now;
  chattering_ = chatter;
  if (!chattering_ || now < next_chatter_) return;
  // Never faster than the line: a late wake-up does not bunch bytes. A byte
  // that finds the client's queue full is lost.
  next_chatter_ = now + ByteTime(baud);
  outgoing_.push_back({now, byte, baud});
}

// --- The thread -------------------------------------------------------------

void Rfc2217Device::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
    }
    const Clock::time_point now = Clock::now();
    TakeArrivals(now);
    CheckModem();
    Chatter(now);
    SendDue(now);
    Flush();

    // Sleep until a byte reaches the device, a byte of its own falls due, a
    // chatter byte is due, the client sends or can take more, a client
    // comes, or someone wakes us.
    std::optional<Clock::time_point> until;
    auto earliest = [&](Clock::time_point t) {
      until = std::min(until.value_or(t), t);
    };
    if (!outgoing_.empty() && unsent_.size() < kMaxUnsent) {
      earliest(outgoing_.front().due);
    }
    if (chattering_) earliest(next_chatter_);
    if (const auto next = wire_in_.NextDue()) {
      earliest(At(*next));
    }
    // The client's end of sending (POLLRDHUP) is seen with the next
    // client's arrival, even while its last bytes wait to be read.
    pollfd fds[3] = {{wake_[0], POLLIN, 0},
                     {listen_, static_cast<short>(Accepting() ? POLLIN : 0), 0},
                     {client_,
                      static_cast<short>((Reading() ? POLLIN : 0) |
                                         (unsent_.empty() ? 0 : POLLOUT) |
                                         (client_closing_ ? 0 : POLLRDHUP)),
                      0}};
    timespec ts{};
    if (until) {
      const auto left =
          std::max(std::chrono::nanoseconds(0),
                   std::chrono::nanoseconds(Ns(*until) - Ns(Clock::now())));
      ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    }
    if (::ppoll(fds, 3, until ? &ts : nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      std::uint8_t buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (client_ >= 0) {
      if (fds[2].revents & POLLRDHUP) client_closing_ = true;
      if (fds[2].revents & POLLIN) {
        ReadClient(Clock::now());
      } else if (fds[2].revents & (POLLHUP | POLLERR)) {
        EndSession(Clock::now(), "gone");
      }
    }
    if ((fds[1].revents & POLLIN) && Accepting()) Accept(Clock::now());
  }
  if (client_ >= 0) EndSession(Clock::now(), "closed: the device stopped");
  running_ = false;
}

// --- Traces -----------------------------------------------------------------

void Rfc2217Device::TraceLine(std::int64_t at_ns) {
  LineTrace trace;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    trace = line_trace_;
  }
  if (trace) trace(At(at_ns), host_speed_, host_lines_);
}

void Rfc2217Device::TraceClient(Clock::time_point at, const std::string& what) {
  ClientTrace trace;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    trace = client_trace_;
  }
  if (trace) trace(at, what);
}

}  // namespace pelcor::sim
