// One client of `pelcor serve --modbus` (modbus_client.h).
#include "tools/serve/modbus_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tools/serve/modbus_map.h"

namespace pelcor::serve {

namespace {

// A frame begun and not whole this long after closes its connection.
constexpr int kWholeFrameMs = 1000;
// How often a frame begun is looked at again. Poll cannot wait for the rest
// of it: the socket stays readable while its beginning is unread, and
// SO_RCVLOWAT does not help (the kernel reports a socket whose receive
// window is used up as readable all the same).
constexpr int kLookAgainMs = 10;
// The longest libmodbus waits between two bytes of a request. Requests
// reach it whole, as their headers count them; this bounds the wait for a
// header that counts fewer bytes than its function needs.
constexpr std::uint32_t kByteTimeoutUs = 100 * 1000;
// The longest a send waits for a client that takes no answers.
constexpr int kSendTimeoutS = 1;
constexpr int kMostFrameBytes = MODBUS_TCP_MAX_ADU_LENGTH;

int Word(const std::uint8_t* bytes) { return (bytes[0] << 8) | bytes[1]; }

// The bytes of the frame that `head` (`got` bytes) begins: 0 while fewer
// than its header's first six have come, -1 when it is not Modbus TCP.
int FrameBytes(const std::uint8_t* head, ssize_t got) {
  if (got < 6) return 0;
  const int protocol = Word(head + 2), length = Word(head + 4);
  if (protocol != 0 || length < 2 || length > kMostFrameBytes - 6) return -1;
  return 6 + length;
}

bool CanTakeAnswer(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

}  // namespace

ModbusClient::ModbusClient(int fd, std::uint64_t id) : id_(id), fd_(fd) {
  ctx_ = modbus_new_tcp("0.0.0.0", 0);  // never connects: fd is its socket
  if (ctx_ == nullptr) return;
  modbus_set_socket(ctx_, fd);
  modbus_set_byte_timeout(ctx_, 0, kByteTimeoutUs);
  // libmodbus sleeps this long before a few exceptions, which the server
  // answers itself; the shortest sleep is a backstop.
  modbus_set_response_timeout(ctx_, 0, 1);
  const timeval send_timeout{kSendTimeoutS, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  const int on = 1;  // answers are small and must not wait for more
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

ModbusClient::~ModbusClient() {
  if (ctx_ != nullptr) {
    modbus_close(ctx_);
    modbus_free(ctx_);
  } else {
    close(fd_);
  }
}

short ModbusClient::events() const {
  // Errors and hang-ups are reported whatever is asked. While its write
  // waits, a client is not read, but one that closes is let go at once.
  if (writing) return POLLRDHUP;
  if (held_) return POLLOUT;
  return frame_began_ms_ != 0 ? POLLRDHUP : POLLIN | POLLRDHUP;
}

ModbusClient::Step ModbusClient::Look(short revents, std::int64_t now_ms) {
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) return Step::kClose;
  if (held_) {
    held_ = (revents & POLLOUT) == 0;
    return Step::kNothing;
  }
  if (writing) {
    return revents & POLLRDHUP ? Step::kClose : Step::kNothing;
  }
  if (frame_began_ms_ != 0) {
    if (now_ms >= frame_began_ms_ + kWholeFrameMs) return Step::kClose;
    if (now_ms < next_look_ms_ && (revents & POLLRDHUP) == 0) {
      return Step::kNothing;
    }
  } else if ((revents & (POLLIN | POLLRDHUP)) == 0) {
    return Step::kNothing;
  }
  // Its answers must have somewhere to go: one that takes none is read no
  // more until it does, and its requests wait in its own socket buffers.
  if (!CanTakeAnswer(fd_)) {
    held_ = true;
    return Step::kNothing;
  }
  return Receive(revents, now_ms);
}

std::int64_t ModbusClient::wake_ms() const {
  return held_ || writing || frame_began_ms_ == 0
             ? 0
             : std::min(next_look_ms_, frame_began_ms_ + kWholeFrameMs);
}

ModbusClient::Step ModbusClient::Receive(short revents, std::int64_t now_ms) {
  std::uint8_t head[kMostFrameBytes];
  const ssize_t got = recv(fd_, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (got <= 0) {
    return got == 0 || (errno != EAGAIN && errno != EINTR) ? Step::kClose
                                                           : Step::kNothing;
  }
  const int whole = FrameBytes(head, got);
  if (whole < 0) return Step::kClose;
  if (whole == 0 || got < whole) {
    if (revents & POLLRDHUP) return Step::kClose;  // it will never be whole
    if (frame_began_ms_ == 0) frame_began_ms_ = now_ms;
    next_look_ms_ = now_ms + kLookAgainMs;
    return Step::kNothing;
  }
  frame_began_ms_ = 0;
  query_length_ = modbus_receive(ctx_, query_);
  if (query_length_ <= 0 || query_length_ > whole) return Step::kClose;
  if (query_length_ == whole) return Step::kRequest;
  // libmodbus has no layout for this function and took its code alone.
  // The header counts the rest: drop it. A function served is one that
  // libmodbus frames exactly.
  const int function = query_[kModbusHeaderBytes];
  const int rest = whole - query_length_;
  if (modbus_map::IsRead(function) || modbus_map::IsWrite(function) ||
      recv(fd_, head, rest, MSG_DONTWAIT) != rest) {
    return Step::kClose;
  }
  return Step::kUnknownFunction;
}

bool ModbusClient::Reply(modbus_mapping_t* mapping) {
  return modbus_reply(ctx_, query_, query_length_, mapping) >= 0;
}

bool ModbusClient::Refuse(int exception) {
  return modbus_reply_exception(ctx_, query_, exception) >= 0;
}

}  // namespace pelcor::serve
