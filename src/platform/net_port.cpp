// Network ports (net_port.h): a small table of connections, each with the
// bytes the server sent that no read has taken yet (at most kHeldBytes, as
// a driver's input queue; the rest waits in the connection), the modem
// lines it last reported, and which of the client's commands it answered.
#include "platform/net_port.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <iterator>

#include "platform/output_queue.h"
#include "platform/read_timing.h"
#include "platform/rfc2217.h"
#include "platform/server_address.h"
#include "platform/socket.h"

namespace pelcor::os::net {

namespace {

using namespace rfc2217;

constexpr int kMaxPorts = 4;
constexpr HANDLE kFirstHandle = 0x4E450000;  // far above any descriptor
constexpr std::size_t kHeldBytes = 4096;
constexpr DWORD kPurgeTxClear = 0x0004;
// Bytes taken from the connection, and data bytes escaped, at a time.
constexpr std::size_t kChunk = 1024;
// Requests for options other than ours that are answered on one
// connection; a server that asks for more gets no answer, so that no
// negotiation goes round for ever.
constexpr int kMostDeclines = 64;
// The speed a raw bridge's line keeps: the one the library opens at.
constexpr DWORD kBridgeSpeed = 9600;

struct NetPort {
  bool used;
  bool rfc2217;  // else a raw bridge
  Socket socket;
  int gone_error;  // nonzero once the connection has gone
  COMMTIMEOUTS timeouts;
  DCB state;  // as set, with the speed the server confirmed
  Reader reader;
  std::uint8_t held[kHeldBytes];  // received, not yet read
  std::size_t held_size;
  bool com_port_agreed, com_port_refused;
  bool modem_reported;
  std::uint8_t modem_state;
  std::bitset<kPurgeData + 1> answered;  // c: the server answered command c
  std::uint8_t speed_answer[kMaxValue];  // SET-BAUDRATE's answer
  int declines;                          // options declined so far
  // When the server's line will have sent the last byte written: a write
  // returns once the connection has its bytes, and the server then sends
  // them at the line's rate, so that is how long they stay queued.
  std::int64_t line_free_ns;
};

constinit NetPort ports[kMaxPorts] = {};

// The open port behind a network port's handle, or null.
NetPort* Find(HANDLE h) {
  NetPort& p = ports[h - kFirstHandle];
  return p.used ? &p : nullptr;
}

// The port behind `h`, ready for use; null with the error set.
NetPort* Ready(HANDLE h) {
  NetPort* p = Find(h);
  if (p == nullptr) {
    SetNetError(static_cast<int>(kInvalidHandleError));
    return nullptr;
  }
  if (p->gone_error != 0) {
    SetNetError(p->gone_error);
    return nullptr;
  }
  return p;
}

BOOL Fail(int error) {
  SetNetError(error);
  return 0;
}

BOOL Gone(NetPort& p) {
  if (p.gone_error == 0) p.gone_error = kErrorGone;
  return Fail(p.gone_error);
}

bool Send(NetPort& p, const std::uint8_t* bytes, std::size_t size) {
  const std::int64_t deadline = Now() + kAnswerMs * kNanosPerMilli;
  return SendAll(p.socket, bytes, size, deadline);
}

// Commands from the server: options answered once each, modem lines
// noted, answers to the client's commands kept.
class Listener final : public CommandListener {
 public:
  explicit Listener(NetPort& p) : p_(p) {}
  void OnCommand(const Command& c) override {
    if (c.kind == Command::kOption) {
      OnOption(c.verb, c.code);
      return;
    }
    if (c.code < kFromServer + kSetBaudRate) return;
    const std::uint8_t command = c.code - kFromServer;
    if (command == kNotifyModemState && c.size > 0) {
      p_.modem_reported = true;
      p_.modem_state = c.value[0];
    } else if (command <= kPurgeData) {
      p_.answered.set(command);
      if (command == kSetBaudRate) {
        std::memcpy(p_.speed_answer, c.value, kMaxValue);
      }
    }
  }

 private:
  void OnOption(std::uint8_t verb, std::uint8_t option) {
    const bool ours = option == kComPortOption || option == kBinary;
    if (option == kComPortOption && verb == kDo) p_.com_port_agreed = true;
    if (option == kComPortOption && verb == kDont) p_.com_port_refused = true;
    if (ours || (verb != kDo && verb != kWill)) return;
    // Whatever else the server asks for or offers is declined, up to
    // kMostDeclines times in all.
    if (p_.declines == kMostDeclines) return;
    ++p_.declines;
    std::uint8_t reply[3];
    Negotiation(verb == kDo ? kWont : kDont, option, reply);
    Send(p_, reply, sizeof reply);
  }

  NetPort& p_;
};

// Takes what the server sent, waiting until `deadline` for the first of it:
// how many bytes came (0 at the deadline), or -1 when the connection has
// gone.
long Take(NetPort& p, std::int64_t deadline) {
  std::uint8_t in[kChunk];
  const long n = Receive(p.socket, in,
                         std::min(kChunk, kHeldBytes - p.held_size), deadline);
  if (n < 0) return n;
  Listener listener(p);
  if (p.rfc2217) {
    p.held_size += p.reader.Take(in, static_cast<std::size_t>(n),
                                 p.held + p.held_size, listener);
  } else {
    std::memcpy(p.held + p.held_size, in, static_cast<std::size_t>(n));
    p.held_size += static_cast<std::size_t>(n);
  }
  return n;
}

bool Pull(NetPort& p, std::int64_t deadline) { return Take(p, deadline) >= 0; }

// Takes whatever has already come, without waiting, as far as the port has
// room: an end of the connection that came behind bytes is seen too.
bool PullWaiting(NetPort& p) {
  for (;;) {
    if (p.held_size == kHeldBytes) return true;
    const long n = Take(p, Now());
    if (n <= 0) return n == 0;
  }
}

// Waits for the server's answer to each of `commands`; false when the
// connection has gone or an answer did not come in time (error set).
bool AwaitAnswers(NetPort& p, std::initializer_list<std::uint8_t> commands) {
  const std::int64_t deadline = Now() + kAnswerMs * kNanosPerMilli;
  for (;;) {
    if (std::all_of(commands.begin(), commands.end(),
                    [&p](std::uint8_t c) { return p.answered.test(c); })) {
      return true;
    }
    if (Now() >= deadline) return Fail(kErrorTimedOut), false;
    if (p.held_size == kHeldBytes) p.held_size = 0;  // unread, and stale
    if (!Pull(p, deadline)) return Gone(p), false;
  }
}

// Asks for COM-PORT-OPTION and BINARY both ways, and for reports of the
// modem lines; false (error set) when the server refuses or does not answer.
bool Negotiate(NetPort& p) {
  std::uint8_t out[9 + kCommandRoom];
  std::size_t n = Negotiation(kWill, kComPortOption, out);
  n += Negotiation(kWill, kBinary, out + n);
  n += Negotiation(kDo, kBinary, out + n);
  // A send that fails leaves a connection that the first read finds gone.
  Send(p, out, n);
  const std::int64_t deadline = Now() + kConnectMs * kNanosPerMilli;
  while (!p.com_port_agreed) {
    if (p.com_port_refused) return Fail(kErrorRefused), false;
    if (Now() >= deadline) return Fail(kErrorTimedOut), false;
    if (p.held_size == kHeldBytes) p.held_size = 0;
    if (!Pull(p, deadline)) return Gone(p), false;
  }
  const std::uint8_t mask = 0xFF;
  n = ComPortCommand(kSetModemStateMask, &mask, 1, out);
  return Send(p, out, n) || (Gone(p), false);
}

}  // namespace

bool IsNetHandle(HANDLE h) {
  return h >= kFirstHandle && h < kFirstHandle + kMaxPorts;
}

HANDLE Open(const char* path) {
  ServerAddress address;
  if (!ParseServerAddress(path, &address)) {
    Fail(kErrorRefused);
    return INVALID_HANDLE_VALUE;
  }
  NetPort* const free = std::find_if(std::begin(ports), std::end(ports),
                                     [](const NetPort& p) { return !p.used; });
  if (free == std::end(ports)) {
    Fail(kErrorRefused);
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE slot = free - ports;
  const Socket s =
      Connect(address.host, address.port, Now() + kConnectMs * kNanosPerMilli);
  if (s == kNoSocket) return INVALID_HANDLE_VALUE;
  NetPort& p = ports[slot];
  p = NetPort{};
  p.used = true;
  p.rfc2217 = address.rfc2217;
  p.socket = s;
  p.state.DCBlength = sizeof(DCB);
  p.state.BaudRate = kBridgeSpeed;
  p.state.ByteSize = 8;
  if (p.rfc2217 && !Negotiate(p)) {
    const int error = LastNetError();
    CloseSocket(s);
    p = NetPort{};
    SetNetError(error);
    return INVALID_HANDLE_VALUE;
  }
  return kFirstHandle + slot;
}

BOOL Usable(HANDLE h) { return Ready(h) != nullptr; }

BOOL GetState(HANDLE h, DCB* dcb) {
  NetPort* p = Ready(h);
  if (p == nullptr) return 0;
  *dcb = p->state;
  return 1;
}

BOOL SetState(HANDLE h, const DCB& dcb) {
  NetPort* p = Ready(h);
  if (p == nullptr) return 0;
  if (!p->rfc2217) {
    // A raw bridge's line keeps its own settings: only those are taken.
    if (dcb.BaudRate != kBridgeSpeed) return Fail(kErrorRefused);
    p->state = dcb;
    return 1;
  }
  std::uint8_t speed[4];
  BaudRateValue(dcb.BaudRate, speed);
  const std::uint8_t data_size = dcb.ByteSize;
  const std::uint8_t parity = static_cast<std::uint8_t>(dcb.Parity + 1);
  const std::uint8_t stop = dcb.StopBits == 0   ? kOneStopBit
                            : dcb.StopBits == 1 ? kOneAndHalfStopBits
                                                : kTwoStopBits;
  const std::uint8_t flow = kNoFlowControl;
  const std::uint8_t dtr = dcb.fDtrControl == 1 ? kDtrOn : kDtrOff;
  const std::uint8_t rts = dcb.fRtsControl == 1 ? kRtsOn : kRtsOff;
  std::uint8_t out[7 * kCommandRoom];
  std::size_t n = ComPortCommand(kSetBaudRate, speed, sizeof speed, out);
  n += ComPortCommand(kSetDataSize, &data_size, 1, out + n);
  n += ComPortCommand(kSetParity, &parity, 1, out + n);
  n += ComPortCommand(kSetStopSize, &stop, 1, out + n);
  n += ComPortCommand(kSetControl, &flow, 1, out + n);
  n += ComPortCommand(kSetControl, &dtr, 1, out + n);
  n += ComPortCommand(kSetControl, &rts, 1, out + n);
  p->answered.reset();
  if (!Send(*p, out, n)) return Gone(*p);
  if (!AwaitAnswers(*p, {kSetBaudRate, kSetDataSize, kSetParity, kSetStopSize,
                         kSetControl})) {
    return 0;
  }
  // A server that could not make the speed answers with the one it made.
  if (BaudRateOf(p->speed_answer) != dcb.BaudRate) {
    return Fail(kErrorRefused);
  }
  p->state = dcb;
  return 1;
}

BOOL SetTimeouts(HANDLE h, const COMMTIMEOUTS& timeouts) {
  NetPort* p = Ready(h);
  if (p == nullptr) return 0;
  p->timeouts = timeouts;
  return 1;
}

BOOL Purge(HANDLE h, DWORD flags) {
  NetPort* p = Ready(h);
  if (p == nullptr) return 0;
  const bool rx = flags & PURGE_RXCLEAR, tx = flags & kPurgeTxClear;
  if (!rx && !tx) return 1;
  if (p->rfc2217) {
    const std::uint8_t which = rx && tx ? kPurgeBoth
                               : rx     ? kPurgeReceived
                                        : kPurgeToSend;
    std::uint8_t out[kCommandRoom];
    const std::size_t n = ComPortCommand(kPurgeData, &which, 1, out);
    p->answered.reset();
    if (!Send(*p, out, n)) return Gone(*p);
    // What came before the server's answer was sent before the purge.
    if (!AwaitAnswers(*p, {kPurgeData})) return 0;
  } else if (rx && !PullWaiting(*p)) {
    return Gone(*p);
  }
  if (rx) p->held_size = 0;
  return 1;
}

BOOL Write(HANDLE h, const void* data, DWORD size, DWORD* written,
           void* overlapped) {
  DWORD ignored;  // set just below
  if (written == nullptr) written = &ignored;
  *written = 0;
  NetPort* p = Ready(h);
  if (p == nullptr) return 0;
  if (overlapped != nullptr) return Fail(kErrorRefused);
  const std::int64_t deadline = WriteDeadline(p->timeouts, size, Now());
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint8_t out[EscapedRoom(kChunk)];
  for (DWORD done = 0; done < size;) {
    const std::size_t part = std::min<std::size_t>(size - done, kChunk);
    const std::size_t n = p->rfc2217
                              ? EscapeData(bytes + done, part, out)
                              : (std::memcpy(out, bytes + done, part), part);
    if (!SendAll(p->socket, out, n, deadline)) {
      if (LastNetError() == kErrorTimedOut) return 1;  // as a write timeout
      return Gone(*p);
    }
    done += static_cast<DWORD>(part);
    *written = done;
    p->line_free_ns = std::max(p->line_free_ns, Now()) +
                      static_cast<std::int64_t>(part) * ByteNanos(p->state);
  }
  return 1;
}

BOOL Read(HANDLE h, void* data, DWORD size, DWORD* got, void* overlapped) {
  DWORD ignored;  // set just below
  if (got == nullptr) got = &ignored;
  *got = 0;
  NetPort* p = Ready(h);
  if (p == nullptr) return 0;
  if (overlapped != nullptr) return Fail(kErrorRefused);
  auto* out = static_cast<std::uint8_t*>(data);
  ReadProgress progress{Now(), size, 0, 0};
  for (;;) {
    if (p->held_size > 0 && progress.got < size) {
      const std::size_t take =
          std::min<std::size_t>(p->held_size, size - progress.got);
      std::memcpy(out + progress.got, p->held, take);
      std::memmove(p->held, p->held + take, p->held_size - take);
      p->held_size -= take;
      progress.got += static_cast<DWORD>(take);
      progress.last_byte_ns = Now();
      *got = progress.got;
    }
    if (progress.got >= size) return 1;
    const std::int64_t deadline = ReadDeadline(p->timeouts, progress);
    const std::size_t before = p->held_size;
    if (!Pull(*p, deadline)) return Gone(*p);
    if (p->held_size == before && Now() >= deadline) return 1;
  }
}

BOOL ModemStatus(HANDLE h, DWORD* status) {
  NetPort* p = Ready(h);
  if (p == nullptr) return 0;
  if (!PullWaiting(*p)) return Gone(*p);
  // A raw bridge carries no modem lines, and neither does a server that
  // has not reported them: as a port without them.
  if (!p->modem_reported) return Fail(kErrorNoModemLines);
  *status = p->modem_state & 0xF0;
  return 1;
}

BOOL Queues(HANDLE h, DWORD* errors, COMSTAT* stat) {
  NetPort* p = Ready(h);
  if (p == nullptr) return 0;
  if (!PullWaiting(*p)) return Gone(*p);
  if (stat != nullptr) {
    *stat = COMSTAT{};
    stat->cbInQue = static_cast<DWORD>(p->held_size);
    stat->cbOutQue = QueuedBytes(p->line_free_ns - Now(), ByteNanos(p->state));
  }
  if (errors != nullptr) *errors = 0;
  return 1;
}

// As a terminal's close waits for its output to drain, the close waits
// until the server's line has sent what was written (bounded by kAnswerMs):
// a program that writes a frame and closes at once then exits after the
// device has it, not while it is still on the wire.
BOOL Close(HANDLE h) {
  NetPort* p = Find(h);
  if (p == nullptr) return Fail(static_cast<int>(kInvalidHandleError));
  Sleep(MillisCovering(
      std::min(p->line_free_ns - Now(), kAnswerMs * kNanosPerMilli)));
  CloseSocket(p->socket);
  *p = NetPort{};
  return 1;
}

}  // namespace pelcor::os::net
