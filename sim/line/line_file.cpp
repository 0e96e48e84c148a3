// The device's end of a simulated serial line (line_file.h).
#include "sim/line/line_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace pelcor::sim {

namespace {

[[noreturn]] void Fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A folder of its own for each line: a device that was killed leaves its
// folder behind, and a later one, whatever its process id, never meets it.
std::string FreshFolder() {
  const char* dir = std::getenv("TMPDIR");
  std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
      "/pelcor-line-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) Fail("line folder");
  return path;
}

}  // namespace

LineFile::LineFile(const std::string& slave_path) {
  struct stat slave {};
  if (::stat(slave_path.c_str(), &slave) != 0) Fail("stat slave");
  folder_ = FreshFolder();
  path_ = folder_ + "/state";
  socket_path_ = folder_ + "/wake";
  // From here a failure takes the folder and what is in it away again.
  const auto fail = [this](const char* what) {
    const int error = errno;
    Close();
    errno = error;
    Fail(what);
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    fail("line socket path");
  }
  std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size());

  const int fd =
      ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("line state file");
  if (::ftruncate(fd, sizeof(PelcorLineState)) != 0) {
    ::close(fd);
    fail("line state size");
  }
  void* map = ::mmap(nullptr, sizeof(PelcorLineState), PROT_READ | PROT_WRITE,
                     MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) fail("line state map");
  state_ = static_cast<PelcorLineState*>(map);

  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address),
                            sizeof address) != 0) {
    fail("line socket");
  }
  state_->version = PELCOR_LINE_VERSION;
  state_->slave_rdev = slave.st_rdev;
  std::memcpy(state_->wake_path, socket_path_.c_str(), socket_path_.size());
  // Filled in: from here a host's line library may use it.
  __atomic_store_n(&state_->magic, PELCOR_LINE_MAGIC, __ATOMIC_RELEASE);
}

LineFile::~LineFile() { Close(); }

void LineFile::Close() {
  if (socket_ >= 0) {
    ::close(socket_);
    ::unlink(socket_path_.c_str());
    socket_ = -1;
  }
  if (state_ != nullptr) {
    ::munmap(state_, sizeof(PelcorLineState));
    state_ = nullptr;
  }
  if (!folder_.empty()) {
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
    folder_.clear();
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
