// The simulated device on a pseudo-terminal: its thread, pacing and trace
// (pty_device.h).
#include "sim/pty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>

#include "sim/line/line_speeds.h"

namespace pelcor::sim {

namespace {

[[noreturn]] void Fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool SetFdFlags(int fd, bool nonblock) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || (nonblock && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)) {
    return false;
  }
  const int fd_fl = ::fcntl(fd, F_GETFD);
  return fd_fl >= 0 && ::fcntl(fd, F_SETFD, fd_fl | FD_CLOEXEC) == 0;
}

// The device speed that a terminal's speed constant stands for; 0 for
// any other.
std::uint32_t BaudOf(speed_t s) {
  switch (s) {
#define PELCOR_SIM_SPEED_OF_CONSTANT(speed, code) \
  case B##speed:                                  \
    return speed;
    PELCOR_SIM_SPEEDS(PELCOR_SIM_SPEED_OF_CONSTANT)
#undef PELCOR_SIM_SPEED_OF_CONSTANT
    default:
      return 0;  // matches no device speed
  }
}

std::chrono::nanoseconds ByteTime(std::uint32_t baud) {
  return std::chrono::nanoseconds(pelcor_sim_byte_ns(baud));
}

// The modem lines that a loopback plug gives back for the host's own.
std::uint32_t PlugLines(PtyDevice::FarEnd plug, std::uint32_t host_lines) {
  std::uint32_t lines = (host_lines & PELCOR_LINE_DTR) ? PELCOR_LINE_DSR : 0;
  if (plug == PtyDevice::FarEnd::kLoopback &&
      (host_lines & PELCOR_LINE_RTS) != 0) {
    lines |= PELCOR_LINE_CTS;
  }
  return lines;
}

}  // namespace

// --- Locked ---------------------------------------------------------------

PtyDevice::Locked::Locked(PtyDevice* owner)
    : owner_(owner), lock_(owner->mutex_) {}

PtyDevice::Locked::~Locked() {
  owner_->PublishLines();  // at once: the host may read CTS next
  lock_.unlock();
  owner_->Wake();
}

// --- PtyDevice --------------------------------------------------------------

PtyDevice::PtyDevice(Options options) : options_(options) {
  try {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) Fail("posix_openpt");
    if (::grantpt(master_) != 0) Fail("grantpt");
    if (::unlockpt(master_) != 0) Fail("unlockpt");
    char name[128];
    if (const int e = ::ptsname_r(master_, name, sizeof name); e != 0) {
      errno = e;
      Fail("ptsname_r");
    }
    slave_path_ = name;
    if (!SetFdFlags(master_, true)) Fail("fcntl master");

    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) Fail("open slave");
    // A fresh terminal echoes and buffers lines; the device must see raw
    // bytes, and never its own replies echoed back, even before a client
    // sets the line up.
    termios t{};
    if (::tcgetattr(slave_, &t) != 0) Fail("tcgetattr");
    ::cfmakeraw(&t);
    // At the device's power-on speed.
    static_assert(PELCOR_SIM_POWER_ON_SPEED == 9600);
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    if (::tcsetattr(slave_, TCSANOW, &t) != 0) Fail("tcsetattr");

    if (::pipe(wake_) != 0) Fail("pipe");
    if (!SetFdFlags(wake_[0], true) || !SetFdFlags(wake_[1], true)) {
      Fail("fcntl pipe");
    }
    if (options_.line) line_ = std::make_unique<LineFile>(slave_path_);
    PublishLines();
  } catch (...) {
    CloseFd(master_);
    CloseFd(slave_);
    CloseFd(wake_[0]);
    CloseFd(wake_[1]);
    throw;
  }
  started_at_ = Clock::now();
  running_ = true;
  thread_ = std::thread(&PtyDevice::Run, this);
}

PtyDevice::~PtyDevice() {
  Stop();
  CloseFd(wake_[0]);
  CloseFd(wake_[1]);
}

void PtyDevice::Move(std::int64_t edges) { model()->Move(edges); }
void PtyDevice::IndexPulse() { model()->IndexPulse(); }
bool PtyDevice::Cts() { return model()->cts(); }
void PtyDevice::SetFaults(const Faults& faults) { model()->set_faults(faults); }

void PtyDevice::SendUnasked(std::uint8_t byte) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unasked_.push_back(byte);
  }
  Wake();
}

void PtyDevice::SetFlood(bool on) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flood_ = on;
  }
  Wake();
}

void PtyDevice::SetTrace(Trace trace) {
  std::lock_guard<std::mutex> lock(mutex_);
  trace_ = std::move(trace);
}

void PtyDevice::PublishLines() {
  if (!line_ || options_.far_end != FarEnd::kDevice) return;
  line_->SetDeviceLines(model_.cts() ? PELCOR_LINE_CTS : 0);
}

void PtyDevice::SetLineTrace(LineTrace trace) {
  std::lock_guard<std::mutex> lock(mutex_);
  line_trace_ = std::move(trace);
}

void PtyDevice::Stop() { End(false); }
void PtyDevice::Vanish() { End(true); }

void PtyDevice::End(bool vanish) {
  std::lock_guard<std::mutex> end(end_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  CloseFd(master_);
  if (!vanish) CloseFd(slave_);
}

void PtyDevice::Wake() {
  if (wake_[1] < 0) return;
  const std::uint8_t b = 1;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &b, 1);
}

std::uint32_t PtyDevice::TerminalBaud() const {
  termios t{};
  if (::tcgetattr(master_, &t) != 0) return 0;
  return BaudOf(::cfgetospeed(&t));
}

// Bytes from a host that does not report its line: taken in as they are
// read, at the speed the terminal is set to now.
void PtyDevice::TakeIn(const std::uint8_t* bytes, std::size_t n,
                       Clock::time_point now) {
  const std::uint32_t line_baud = options_.check_speed ? TerminalBaud() : 0;
  for (std::size_t i = 0; i < n; ++i) TakeByte(bytes[i], line_baud, false, now);
}

// One byte as it arrives at `at`, sent at `line_baud` (0: whatever speed
// the device runs at), garbled or whole.
void PtyDevice::TakeByte(std::uint8_t byte, std::uint32_t line_baud,
                         bool garbled, Clock::time_point at) {
  if (options_.far_end != FarEnd::kDevice) {
    // A plug hands every byte straight back, garbled or whole: the PC side
    // hears each bit as it sends it, so a byte is back as it arrives.
    Send(at - ByteTime(line_baud), {byte}, line_baud);
    ++looped_bytes_;
    return;
  }
  std::optional<Frame> frame;
  ByteResult r;
  std::int64_t late_ns = 0;
  Trace trace;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    r = HearByte(model_, byte, line_baud, garbled, options_.check_speed);
    frame = std::move(r.frame);
    PublishLines();
    late_ns = model_.faults().late_ns;
    if (frame) trace = trace_;
  }
  if (!r.reply.empty()) {
    Send(at + std::chrono::nanoseconds(late_ns), std::move(r.reply),
         r.reply_baud);
  }
  if (trace) trace(at, *frame);
}

// On a line that the host reports, each byte of a reply leaves one byte time
// after the one before, at the speed the device answers at; otherwise the
// reply goes whole, when due.
void PtyDevice::Send(Clock::time_point due, std::vector<std::uint8_t> bytes,
                     std::uint32_t speed) {
  if (!wire_in_.reporting() || speed == 0) {
    outgoing_.push_back({due, std::move(bytes), 0});
    return;
  }
  Clock::time_point at = std::max(due, out_free_);
  for (std::uint8_t b : bytes) {
    at += ByteTime(speed);
    outgoing_.push_back({at, {b}, speed});
  }
  out_free_ = at;
}

// The bytes whose last bit has arrived by `now_ns`.
void PtyDevice::TakeArrivals(std::int64_t now_ns) {
  for (const WireIn::Arrival& a : wire_in_.Due(now_ns)) {
    const Clock::time_point at{std::chrono::nanoseconds(a.at_ns)};
    if (a.speed == 0) {
      TakeIn(&a.byte, 1, at);
    } else {
      TakeByte(a.byte, a.speed, a.garbled, at);
    }
  }
}

// The host's log: its writes go on the wire, its settings to the trace.
void PtyDevice::ReadLog() {
  if (!line_) return;
  line_->ClearWakes();
  for (const PelcorLineEntry& e : line_->Take()) {
    const std::uint32_t speed = wire_in_.host_speed();
    const std::uint32_t lines = wire_in_.host_lines();
    wire_in_.Log(e);
    if (e.kind != PELCOR_LINE_SETTINGS) continue;
    if (options_.far_end != FarEnd::kDevice) {
      line_->SetDeviceLines(PlugLines(options_.far_end, e.lines));
    }
    if (speed == e.speed && lines == e.lines) continue;
    LineTrace trace;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      trace = line_trace_;
    }
    if (trace) {
      trace(Clock::time_point(std::chrono::nanoseconds(e.at_ns)), e.speed,
            e.lines);
    }
  }
}

void PtyDevice::WriteDue(Clock::time_point now) {
  while (!outgoing_.empty() && outgoing_.front().due <= now) {
    // A byte that reaches a PC side running at another speed cannot be
    // read there.
    if (outgoing_.front().speed != 0 &&
        outgoing_.front().speed != wire_in_.host_speed()) {
      outgoing_.pop_front();
      continue;
    }
    std::vector<std::uint8_t>& b = outgoing_.front().bytes;
    const ssize_t n = ::write(master_, b.data(), b.size());
    if (n < 0) return;  // full (EAGAIN): wait until it can take more
    b.erase(b.begin(), b.begin() + n);
    if (!b.empty()) return;
    outgoing_.pop_front();
  }
}

void PtyDevice::Run() {
  std::uint8_t buf[256];
  for (;;) {
    std::vector<std::uint8_t> unasked;
    bool chatter = false, flood = false;
    std::uint8_t chatter_byte = 0;
    std::chrono::nanoseconds byte_time{};
    ReadLog();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
      unasked.swap(unasked_);
      chatter = model_.faults().chatter;
      flood = flood_;
      chatter_byte = model_.faults().chatter_byte;
      byte_time = ByteTime(model_.baud());
    }
    Clock::time_point now = Clock::now();
    TakeArrivals(now.time_since_epoch().count());
    if (!unasked.empty()) outgoing_.push_back({now, std::move(unasked)});
    if (chatter && !chattering_) next_chatter_ = now;
    chattering_ = chatter;

    WriteDue(now);
    if (chattering_ && now >= next_chatter_) {
      // A byte that finds the queue full is lost, as it would be on a line.
      [[maybe_unused]] const ssize_t n = ::write(master_, &chatter_byte, 1);
      // Never faster than the line: a late wake-up does not bunch bytes.
      next_chatter_ = now + byte_time;
    }

    if (flood) {
      std::uint8_t block[512];
      std::fill(std::begin(block), std::end(block), chatter_byte);
      while (::write(master_, block, sizeof block) > 0) {
      }
    }

    // Sleep until a byte comes in, a reply falls due, a chatter byte is due,
    // the queue can take a reply that is waiting, or someone wakes us.
    std::optional<Clock::time_point> until;
    bool want_out = false;
    if (!outgoing_.empty()) {
      if (outgoing_.front().due <= now) {
        want_out = true;
      } else {
        until = outgoing_.front().due;
      }
    }
    if (chattering_)
      until = std::min(until.value_or(next_chatter_), next_chatter_);
    if (const auto next = wire_in_.NextDue()) {
      const Clock::time_point due{std::chrono::nanoseconds(*next)};
      until = std::min(until.value_or(due), due);
    }
    pollfd fds[3] = {
        {master_,
         static_cast<short>(POLLIN | (want_out || flood ? POLLOUT : 0)), 0},
        {wake_[0], POLLIN, 0},
        {line_ ? line_->wake_fd() : -1, POLLIN, 0}};
    timespec ts{};
    if (until) {
      const auto left =
          std::max(std::chrono::nanoseconds(0),
                   std::chrono::duration_cast<std::chrono::nanoseconds>(
                       *until - Clock::now()));
      ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    }
    if (::ppoll(fds, 3, until ? &ts : nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        // The line decides when each byte arrives (at once for a host that
        // does not report it).
        wire_in_.Read(buf, static_cast<std::size_t>(n),
                      Clock::now().time_since_epoch().count());
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      // Not expected while the held slave is open; do not spin on it.
      ::usleep(1000);
    }
  }
  // What a host wrote just before the device stopped is still on its way:
  // it arrives all the same, as on a line, so the trace has every frame.
  if (master_ >= 0) {
    ssize_t n;
    while ((n = ::read(master_, buf, sizeof buf)) > 0) {
      wire_in_.Read(buf, static_cast<std::size_t>(n),
                    Clock::now().time_since_epoch().count());
    }
  }
  ReadLog();
  TakeArrivals(std::numeric_limits<std::int64_t>::max());
  running_ = false;
}

bool PtyDevice::running() const { return running_; }

}  // namespace pelcor::sim
