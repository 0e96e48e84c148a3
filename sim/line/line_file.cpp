// The device's end of a simulated serial line (line_file.h).
#include "sim/line/line_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "sim/line/line_folder.h"

namespace pelcor::sim {

namespace {

[[noreturn]] void Fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

LineFile::LineFile(const std::string& slave_path) {
  struct stat slave {};
  if (::stat(slave_path.c_str(), &slave) != 0) Fail("stat slave");
  // Made under a name that no host or sweep takes for a line, locked, filled
  // in, and only then given its name: every line file a host can find is
  // either complete and held, or left by a device that is gone.
  made_path_ = MakeLineFolder() + "/" + std::to_string(::getpid()) + "-XXXXXX";
  lock_ = ::mkostemp(made_path_.data(), O_CLOEXEC);
  if (lock_ < 0) {
    made_path_.clear();
    Fail("line state file");
  }
  path_ = made_path_ + PELCOR_LINE_SUFFIX;
  socket_path_ = made_path_ + ".wake";
  // From here a failure takes the files away again.
  const auto fail = [this](const char* what) {
    const int error = errno;
    Close();
    errno = error;
    Fail(what);
  };
  if (::flock(lock_, LOCK_EX) != 0) fail("line state lock");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    fail("line socket path");
  }
  std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size());

  if (::ftruncate(lock_, sizeof(PelcorLineState)) != 0) {
    fail("line state size");
  }
  void* map = ::mmap(nullptr, sizeof(PelcorLineState), PROT_READ | PROT_WRITE,
                     MAP_SHARED, lock_, 0);
  if (map == MAP_FAILED) fail("line state map");
  state_ = static_cast<PelcorLineState*>(map);

  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address),
                            sizeof address) != 0) {
    fail("line socket");
  }
  state_->version = PELCOR_LINE_VERSION;
  state_->slave_rdev = slave.st_rdev;
  state_->device_pid = static_cast<std::uint32_t>(::getpid());
  std::memcpy(state_->wake_path, socket_path_.c_str(), socket_path_.size());
  // Filled in: from here a host's line library may use it.
  __atomic_store_n(&state_->magic, PELCOR_LINE_MAGIC, __ATOMIC_RELEASE);
  if (::rename(made_path_.c_str(), path_.c_str()) != 0) fail("line state name");
  made_path_.clear();
}

LineFile::~LineFile() { Close(); }

void LineFile::Close() {
  if (state_ != nullptr) {
    // A host that has it mapped lets go of it at its next call.
    __atomic_store_n(&state_->magic, 0u, __ATOMIC_RELEASE);
    ::munmap(state_, sizeof(PelcorLineState));
    state_ = nullptr;
  }
  if (lock_ >= 0) {
    ::unlink((made_path_.empty() ? path_ : made_path_).c_str());
    ::close(lock_);
    lock_ = -1;
  }
  if (socket_ >= 0) {
    ::close(socket_);
    ::unlink(socket_path_.c_str());
    socket_ = -1;
  }
}

void LineFile::ClearWakes() {
  char buf[64];
  while (::recv(socket_, buf, sizeof buf, 0) > 0) {
  }
}

std::vector<PelcorLineEntry> LineFile::Take() {
  std::vector<PelcorLineEntry> out;
  const std::uint32_t head =
      __atomic_load_n(&state_->log_head, __ATOMIC_ACQUIRE);
  std::uint32_t tail = __atomic_load_n(&state_->log_tail, __ATOMIC_RELAXED);
  for (; tail != head; ++tail) {
    out.push_back(state_->log[tail % PELCOR_LINE_LOG]);
  }
  __atomic_store_n(&state_->log_tail, tail, __ATOMIC_RELEASE);
  return out;
}

void LineFile::SetDeviceLines(std::uint32_t lines) {
  __atomic_store_n(&state_->device_lines, lines, __ATOMIC_RELEASE);
}

}  // namespace pelcor::sim
