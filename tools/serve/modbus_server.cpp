// `pelcor serve --modbus` (modbus_server.h): one thread with a poll() loop
// over the listening socket, the clients (modbus_client.h) and a wake-up
// eventfd. libmodbus takes each request in and builds each answer;
// modbus_map.h says what the addresses mean. A read is answered at once
// from the gateway's latest readings, never waiting on the serial line. A
// write goes to the device thread; its client is answered, and read again,
// once that is done.
//
// Nothing a client sends, or fails to take, holds the thread for long or
// makes anything grow:
// - at most kMostClients at once; one more is accepted and closed at once,
//   so that it learns of it rather than waiting in the backlog;
// - a request goes to libmodbus only once all the bytes its MBAP header
//   counts have come; a frame begun and not whole within a second closes
//   its connection. What is left to wait for, a header that counts fewer
//   bytes than its function needs, is bounded by libmodbus's byte timeout,
//   kept short (100 ms);
// - a header that is not Modbus TCP's, or that counts other bytes than
//   libmodbus took for a function served, closes the connection: its
//   stream can no longer be framed;
// - a client is read only while its socket can take an answer, so one
//   that sends without reading is left alone (its requests wait in its
//   own socket buffers) instead of blocking a send; a send that would
//   block all the same gives up after 1 s (SO_SNDTIMEO) and closes it;
// - one request at a time per client: while its write waits for the device
//   thread, it is not read.
#include "tools/serve/modbus_server.h"

#include <modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/serve/modbus_client.h"
#include "tools/serve/modbus_map.h"

namespace pelcor::serve {

namespace {

using modbus_map::Exception;
using modbus_map::WriteRequest;
using Step = ModbusClient::Step;

constexpr std::size_t kMostClients = 16;
constexpr int kBacklog = 16;
// After accept() or poll() fails for want of descriptors or memory: a
// pause rather than a loop that spins.
constexpr int kPauseMs = 100;

int Word(const std::uint8_t* bytes) { return (bytes[0] << 8) | bytes[1]; }

// The outcome of a client's write, as the device thread hands it back.
struct Finished {
  std::uint64_t client = 0;
  WriteRequest write;
  Outcome outcome = Outcome::kDone;
};

// Shared with the writes' callbacks, which may run on the device thread
// after the server is gone: they keep this alive and find it closed.
struct Completions {
  std::mutex lock;
  bool closed = false;
  int wake_fd = -1;                // an eventfd in the loop's poll
  std::vector<Finished> finished;  // at most one a write waiting

  void Add(const Finished& f) {
    std::lock_guard<std::mutex> hold(lock);
    if (closed) return;
    finished.push_back(f);
    Wake();
  }
  void Wake() {  // with `lock` held, so that wake_fd is open
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_fd, &one, sizeof one);
  }
};

class Server final : public ModbusServer {
 public:
  Server(Gateway& gateway, int listen_fd, int port, modbus_mapping_t* mapping,
         std::shared_ptr<Completions> completions)
      : gateway_(gateway),
        listen_fd_(listen_fd),
        port_(port),
        mapping_(mapping),
        completions_(std::move(completions)),
        thread_([this] { Loop(); }) {}

  ~Server() override {
    stopping_ = true;
    {
      std::lock_guard<std::mutex> hold(completions_->lock);
      completions_->Wake();
    }
    thread_.join();
    clients_.clear();
    close(listen_fd_);
    modbus_mapping_free(mapping_);
    std::lock_guard<std::mutex> hold(completions_->lock);
    completions_->closed = true;
    close(completions_->wake_fd);
  }

  int port() const override { return port_; }

 private:
  void Loop();
  int PollTimeout(std::int64_t now) const;
  void Accept();
  void Answer(ModbusClient& c);
  void Finish();
  void Echo(ModbusClient& c);
  void Refuse(ModbusClient& c, Exception why);

  Gateway& gateway_;
  const int listen_fd_;
  const int port_;
  modbus_mapping_t* const mapping_;
  const std::shared_ptr<Completions> completions_;
  std::vector<std::unique_ptr<ModbusClient>> clients_;
  std::vector<Finished> finished_;
  std::uint64_t next_id_ = 1;
  std::int64_t accept_paused_until_ms_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // last: it starts once the rest is set
};

void Server::Loop() {
  std::vector<pollfd> fds;
  while (!stopping_) {
    std::int64_t now = SteadyMs();
    fds.clear();
    fds.push_back({completions_->wake_fd, POLLIN, 0});
    // A negative descriptor is left out of the poll.
    fds.push_back(
        {now >= accept_paused_until_ms_ ? listen_fd_ : -1, POLLIN, 0});
    for (const auto& c : clients_) fds.push_back({c->fd(), c->events(), 0});
    if (poll(fds.data(), fds.size(), PollTimeout(now)) < 0) {
      if (errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
      }
      continue;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t wakes = 0;
      [[maybe_unused]] const ssize_t n = read(fds[0].fd, &wakes, sizeof wakes);
    }
    Finish();
    now = SteadyMs();
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      ModbusClient& c = *clients_[i];
      if (c.gone) continue;
      switch (c.Look(fds[2 + i].revents, now)) {
        case Step::kRequest:
          Answer(c);
          break;
        case Step::kUnknownFunction:
          Refuse(c, modbus_map::kIllegalFunction);
          break;
        case Step::kClose:
          c.gone = true;
          break;
        case Step::kNothing:
          break;
      }
    }
    std::erase_if(clients_, [](const auto& c) { return c->gone; });
    if (fds[1].revents & POLLIN) Accept();
  }
}

int Server::PollTimeout(std::int64_t now) const {
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  std::int64_t until =
      accept_paused_until_ms_ > now ? accept_paused_until_ms_ : kNever;
  for (const auto& c : clients_) {
    if (c->wake_ms() != 0) until = std::min(until, c->wake_ms());
  }
  if (until == kNever) return -1;
  return static_cast<int>(std::max<std::int64_t>(until - now, 0));
}

void Server::Accept() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        accept_paused_until_ms_ = SteadyMs() + kPauseMs;
      }
      return;  // none waits (or it went away again)
    }
    auto c = std::make_unique<ModbusClient>(fd, next_id_++);
    // libmodbus waits with select(), whose sets end at FD_SETSIZE.
    if (clients_.size() < kMostClients && fd < FD_SETSIZE && c->ok()) {
      clients_.push_back(std::move(c));
    }
  }
}

void Server::Answer(ModbusClient& c) {
  const std::uint8_t* pdu = c.query() + kModbusHeaderBytes;
  const int function = pdu[0];
  if (modbus_map::IsRead(function)) {
    // libmodbus answers a wrong quantity after a sleep, and drops whatever
    // else the client sent; it is answered here instead.
    if (!modbus_map::ReadQuantityAllowed(function, Word(pdu + 3))) {
      return Refuse(c, modbus_map::kIllegalValue);
    }
    modbus_map::FillInputs(gateway_.Read(), SteadyMs(),
                           mapping_->tab_input_bits,
                           mapping_->tab_input_registers);
    if (!c.Reply(mapping_)) c.gone = true;
    return;
  }
  // Without --allow-writes the functions that write are not there at all.
  if (!modbus_map::IsWrite(function) || !gateway_.writes_allowed()) {
    return Refuse(c, modbus_map::kIllegalFunction);
  }
  const WriteRequest w =
      modbus_map::TakeWrite(pdu, c.query_length() - kModbusHeaderBytes);
  if (w.refused != modbus_map::kNone) return Refuse(c, w.refused);
  if (w.nothing) {
    if (!gateway_.Read().port[w.port - 1].served) {
      return Refuse(c, modbus_map::kPathUnavailable);
    }
    return Echo(c);
  }
  c.writing = true;
  Write write;
  write.port = w.port;
  write.kind = w.kind;
  write.value = w.value;
  write.done = [completions = completions_, id = c.id(), w](Outcome outcome) {
    completions->Add(Finished{id, w, outcome});
  };
  gateway_.Submit(std::move(write));
}

// The writes the device thread is done with: each client answered.
void Server::Finish() {
  {
    std::lock_guard<std::mutex> hold(completions_->lock);
    finished_.swap(completions_->finished);
  }
  for (const Finished& f : finished_) {
    if (f.outcome == Outcome::kDone) {
      modbus_map::Remember(f.write, mapping_->tab_registers);
    }
    const auto found =
        std::find_if(clients_.begin(), clients_.end(),
                     [&](const auto& c) { return c->id() == f.client; });
    if (found == clients_.end() || (*found)->gone) continue;  // it left
    ModbusClient& c = **found;
    c.writing = false;
    const Exception why = modbus_map::ExceptionFor(f.outcome);
    if (why == modbus_map::kNone) {
      Echo(c);
    } else {
      Refuse(c, why);
    }
  }
  finished_.clear();
}

// The normal answer to a write, as libmodbus builds it; it also writes the
// values into the mapping, as Remember() does. The coils read 0: a clear
// is not a state.
void Server::Echo(ModbusClient& c) {
  if (!c.Reply(mapping_)) c.gone = true;
  std::fill_n(mapping_->tab_bits, modbus_map::kCoils, 0);
}

void Server::Refuse(ModbusClient& c, Exception why) {
  if (!c.Refuse(why)) c.gone = true;
}

// A non-blocking listening socket on the first address of the host that
// takes the port, and the port it is bound to; -1 with the reason in
// *error.
int Listen(const ModbusOptions& options, int* port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(options.port);
  const char* host = options.host.empty() ? nullptr : options.host.c_str();
  if (const int e = getaddrinfo(host, service.c_str(), &hints, &found)) {
    *error = "no address " + options.host + ": " + gai_strerror(e);
    return -1;
  }
  int fd = -1, failure = EADDRNOTAVAIL;
  for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                a->ai_protocol);
    const int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) ||
        bind(fd, a->ai_addr, a->ai_addrlen) || listen(fd, kBacklog)) {
      failure = errno;
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size)) {
    failure = errno;
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    *error = std::string("cannot listen (") + std::strerror(failure) +
             "); check that no other program listens on that port, or give "
             "port 0 for any free one";
    return -1;
  }
  *port = ntohs(bound.ss_family == AF_INET6
                    ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                    : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  return fd;
}

}  // namespace

std::unique_ptr<ModbusServer> ModbusServer::Start(Gateway& gateway,
                                                  const ModbusOptions& options,
                                                  std::string* error) {
  int port = 0;
  const int listen_fd = Listen(options, &port, error);
  if (listen_fd < 0) return nullptr;
  auto completions = std::make_shared<Completions>();
  completions->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  modbus_mapping_t* mapping = modbus_mapping_new(
      modbus_map::kCoils, modbus_map::kDiscreteInputs,
      modbus_map::kHoldingRegisters, modbus_map::kInputRegisters);
  if (completions->wake_fd < 0 || mapping == nullptr) {
    *error = std::string("cannot start: ") + std::strerror(errno);
    if (completions->wake_fd >= 0) close(completions->wake_fd);
    if (mapping != nullptr) modbus_mapping_free(mapping);
    close(listen_fd);
    return nullptr;
  }
  return std::make_unique<Server>(gateway, listen_fd, port, mapping,
                                  std::move(completions));
}

}  // namespace pelcor::serve
