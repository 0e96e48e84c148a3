// The simulated line's library (sim/line/host_preload.c), preloaded into this
// process as into a host: for the pseudo-terminal slave of a listed line it
// answers the modem lines, logs each write and settings change with its
// time and speed, and keeps the wire busy for ten bit times a byte; other
// terminals, and every terminal while no line is listed, stay plain. The
// test plays the device: it makes the line's state file and socket.
//
// ctest runs this program with the library in LD_PRELOAD.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host_preload_termios.h"
#include "line_oracle.h"
#include "pty_support.h"
#include "sim/line/line_state.h"

extern char** environ;

namespace pelcor::test {
namespace {

std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

constexpr std::uint64_t kMs = 1'000'000;
// The generous bound on how late a wait for the wire may end.
constexpr std::uint64_t kLateNs = 500 * kMs;

// The device's end of one line, as the test plays it: the state file,
// mapped, and the datagram socket that the library wakes.
class DeviceEnd {
 public:
  // `filled`: whether the file says that it is ready (magic and version).
  // The file is made in `folder`, locked as a running device holds it.
  explicit DeviceEnd(const std::string& slave_path, bool filled = true,
                     const std::string& folder = "/tmp") {
    std::string name = folder + "/pelcor-simline-test-XXXXXX.line";
    lock_ = mkostemps(name.data(), 5, O_CLOEXEC);
    if (lock_ < 0) throw std::runtime_error("no line state file");
    path_ = name;
    socket_path_ = path_ + ".wake";
    void* map = MAP_FAILED;
    if (flock(lock_, LOCK_EX) == 0 &&
        ftruncate(lock_, sizeof(PelcorLineState)) == 0) {
      map = mmap(nullptr, sizeof(PelcorLineState), PROT_READ | PROT_WRITE,
                 MAP_SHARED, lock_, 0);
    }
    if (map == MAP_FAILED) throw std::runtime_error("no line state map");
    state_ = static_cast<PelcorLineState*>(map);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path_.copy(address.sun_path, sizeof address.sun_path - 1);
    socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct stat slave {};
    if (socket_ < 0 ||
        bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
            0 ||
        stat(slave_path.c_str(), &slave) != 0) {
      throw std::runtime_error("no line socket");
    }
    state_->slave_rdev = slave.st_rdev;
    socket_path_.copy(state_->wake_path, sizeof state_->wake_path - 1);
    if (filled) Fill();
  }
  ~DeviceEnd() {
    CloseSocket();
    munmap(state_, sizeof(PelcorLineState));
    unlink(path_.c_str());
    Die();
  }
  DeviceEnd(const DeviceEnd&) = delete;
  DeviceEnd& operator=(const DeviceEnd&) = delete;

  const std::string& path() const { return path_; }
  PelcorLineState& state() { return *state_; }

  void Fill() {
    state_->version = PELCOR_LINE_VERSION;
    state_->device_pid = static_cast<std::uint32_t>(getpid());
    __atomic_store_n(&state_->magic, PELCOR_LINE_MAGIC, __ATOMIC_RELEASE);
  }
  void SetDeviceLines(std::uint32_t lines) {
    __atomic_store_n(&state_->device_lines, lines, __ATOMIC_RELEASE);
  }
  // The device was killed: its lock is let go, its file stays filled in.
  void Die() {
    if (lock_ < 0) return;
    // Explicitly: the lock is the open file's, which the mapping keeps.
    flock(lock_, LOCK_UN);
    close(lock_);
    lock_ = -1;
  }
  // The device went away: wakes go nowhere.
  void CloseSocket() {
    if (socket_ < 0) return;
    close(socket_);
    unlink(socket_path_.c_str());
    socket_ = -1;
  }

  // Datagrams that arrived since the last call.
  int TakeWakes() {
    int wakes = 0;
    char byte;
    while (recv(socket_, &byte, 1, MSG_DONTWAIT) == 1) ++wakes;
    return wakes;
  }
  std::uint32_t head() const {
    return __atomic_load_n(&state_->log_head, __ATOMIC_ACQUIRE);
  }
  // The entry written last.
  const PelcorLineEntry& last() const { return entry(head() - 1); }
  // The entry written `n`th, from 0.
  const PelcorLineEntry& entry(std::uint32_t n) const {
    return state_->log[n % PELCOR_LINE_LOG];
  }
  std::uint64_t wire_clear_ns() const {
    return __atomic_load_n(&state_->wire_clear_ns, __ATOMIC_ACQUIRE);
  }
  std::uint32_t host_lines() const {
    return __atomic_load_n(&state_->host_lines, __ATOMIC_ACQUIRE);
  }
  std::uint32_t host_speed() const {
    return __atomic_load_n(&state_->host_speed, __ATOMIC_ACQUIRE);
  }

 private:
  std::string path_, socket_path_;
  int lock_ = -1;
  int socket_ = -1;
  PelcorLineState* state_ = nullptr;
};

// TIOCMGET's answer, or -1 with errno.
int ReadLines(int fd) {
  int lines = 0;
  return ioctl(fd, TIOCMGET, &lines) == 0 ? lines : -1;
}

int SetSpeed(int fd, speed_t speed, int action) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return -1;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  return tcsetattr(fd, action, &t);
}

int OpenSlave(const BarePty& pty) {
  return open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

// A plain pseudo-terminal refuses the modem-line requests, and nothing it
// writes reaches `device`'s log.
void ExpectPlain(int fd, const DeviceEnd& device) {
  const std::uint32_t head = device.head();
  errno = 0;
  EXPECT_EQ(ReadLines(fd), -1);
  EXPECT_EQ(errno, ENOTTY);
  int dtr = TIOCM_DTR;
  errno = 0;
  EXPECT_EQ(ioctl(fd, TIOCMBIS, &dtr), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(write(fd, "abc", 3), 3);
  EXPECT_EQ(device.head(), head);
  EXPECT_EQ(device.host_lines(), 0u);
}

class PreloadedLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(dlsym(RTLD_DEFAULT, "pelcor_simline_version"), nullptr)
        << "run with LD_PRELOAD=libpelcor_simline.so (ctest does)";
    device_ = std::make_unique<DeviceEnd>(pty_.slave_path());
    setenv(PELCOR_LINE_ENV, device_->path().c_str(), 1);
    slave_ = OpenSlave(pty_);
    ASSERT_GE(slave_, 0) << strerror(errno);
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    unsetenv(PELCOR_LINE_ENV);
  }

  // Sets 1200 bit/s, writes `n` bytes and returns when they will have left
  // the wire.
  std::uint64_t WriteAt1200(std::size_t n) {
    EXPECT_EQ(SetSpeed(slave_, B1200, TCSANOW), 0);
    const std::string bytes(n, 'x');
    EXPECT_EQ(write(slave_, bytes.data(), n), static_cast<ssize_t>(n));
    device_->TakeWakes();
    return device_->wire_clear_ns();
  }

  BarePty pty_;
  std::unique_ptr<DeviceEnd> device_;
  int slave_ = -1;
};

TEST_F(PreloadedLine, ModemLinesAreTheDevicesWithTheHostsDtrAndRts) {
  device_->SetDeviceLines(PELCOR_LINE_CTS | PELCOR_LINE_DSR);
  EXPECT_EQ(ReadLines(slave_), 0x120);  // CTS, DSR

  struct Step {
    const char* what;
    unsigned long request;
    int bits;
    std::uint32_t host_lines;
    int read;  // TIOCMGET afterwards
  };
  const Step steps[] = {
      {"raise DTR", TIOCMBIS, TIOCM_DTR, 0x002, 0x122},
      {"raise RTS; CTS is not the host's", TIOCMBIS, TIOCM_RTS | TIOCM_CTS,
       0x006, 0x126},
      {"drop DTR", TIOCMBIC, TIOCM_DTR, 0x004, 0x124},
      {"set DTR alone; DSR is not the host's", TIOCMSET, TIOCM_DTR | TIOCM_DSR,
       0x002, 0x122},
      {"set none", TIOCMSET, 0, 0x000, 0x120},
  };
  std::uint32_t entries = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    int bits = step.bits;
    const std::uint64_t before = NowNs();
    ASSERT_EQ(ioctl(slave_, step.request, &bits), 0) << strerror(errno);
    const std::uint64_t after = NowNs();
    EXPECT_EQ(device_->host_lines(), step.host_lines);
    EXPECT_EQ(ReadLines(slave_), step.read);
    ASSERT_EQ(device_->head(), ++entries);
    const PelcorLineEntry& entry = device_->last();
    EXPECT_EQ(entry.kind, static_cast<std::uint32_t>(PELCOR_LINE_SETTINGS));
    EXPECT_EQ(entry.lines, step.host_lines);
    // The host never set a speed: the terminal's own.
    EXPECT_EQ(entry.speed, 38400u);
    EXPECT_GE(entry.at_ns, before);
    EXPECT_LE(entry.at_ns, after);
    EXPECT_EQ(device_->TakeWakes(), 1);
  }

  // The device's lines change under the host's.
  int dtr = TIOCM_DTR;
  ASSERT_EQ(ioctl(slave_, TIOCMBIS, &dtr), 0);
  device_->SetDeviceLines(PELCOR_LINE_CAR | PELCOR_LINE_RNG);
  EXPECT_EQ(ReadLines(slave_), 0x0C2);  // CAR, RNG, DTR
}

TEST_F(PreloadedLine, TcsetattrLogsTheSpeedWhenItTookEffect) {
  const std::uint64_t before = NowNs();
  ASSERT_EQ(SetSpeed(slave_, B1200, TCSANOW), 0) << strerror(errno);
  const std::uint64_t after = NowNs();
  EXPECT_EQ(LineSpeed(slave_), 1200u);  // the terminal took it too
  EXPECT_EQ(device_->host_speed(), 1200u);
  ASSERT_EQ(device_->head(), 1u);
  const PelcorLineEntry& entry = device_->last();
  EXPECT_EQ(entry.kind, static_cast<std::uint32_t>(PELCOR_LINE_SETTINGS));
  EXPECT_EQ(entry.speed, 1200u);
  EXPECT_EQ(entry.lines, 0u);
  EXPECT_GE(entry.at_ns, before);
  EXPECT_LE(entry.at_ns, after);
  EXPECT_EQ(device_->TakeWakes(), 1);
}

TEST_F(PreloadedLine, EverySettingsIoctlLogsTheSpeed) {
  struct Case {
    const char* what;
    SetRequest request;
    std::uint32_t speed;
  };
  const Case cases[] = {
      {"TCSETS", SetRequest::kTcsets, 19200},
      {"TCSETSW", SetRequest::kTcsetsw, 4800},
      {"TCSETSF", SetRequest::kTcsetsf, 2400},
      {"TCSETA", SetRequest::kTcseta, 9600},
      {"TCSETAW", SetRequest::kTcsetaw, 57600},
      {"TCSETAF", SetRequest::kTcsetaf, 115200},
      {"TCSETS2", SetRequest::kTcsets2, 250000},
      {"TCSETSW2", SetRequest::kTcsetsw2, 31250},
      {"TCSETSF2", SetRequest::kTcsetsf2, 1000000},
  };
  std::uint32_t entries = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t before = NowNs();
    ASSERT_EQ(SetSpeedByIoctl(slave_, c.request, c.speed), 0)
        << strerror(errno);
    const std::uint64_t after = NowNs();
    EXPECT_EQ(LineSpeed(slave_), c.speed);
    EXPECT_EQ(device_->host_speed(), c.speed);
    ASSERT_EQ(device_->head(), ++entries);
    const PelcorLineEntry& entry = device_->last();
    EXPECT_EQ(entry.kind, static_cast<std::uint32_t>(PELCOR_LINE_SETTINGS));
    EXPECT_EQ(entry.speed, c.speed);
    EXPECT_GE(entry.at_ns, before);
    EXPECT_LE(entry.at_ns, after);
    EXPECT_EQ(device_->TakeWakes(), 1);
  }
}

TEST_F(PreloadedLine, WritesAreLoggedAndTakeTenBitTimesAByte) {
  ASSERT_EQ(SetSpeed(slave_, B1200, TCSANOW), 0);
  device_->TakeWakes();
  const std::uint32_t head = device_->head();

  const std::uint64_t before = NowNs();
  ASSERT_EQ(write(slave_, "hello", 5), 5);
  const std::uint64_t after = NowNs();
  ASSERT_EQ(device_->head(), head + 1);
  const PelcorLineEntry first = device_->last();
  EXPECT_EQ(first.kind, static_cast<std::uint32_t>(PELCOR_LINE_WRITE));
  EXPECT_EQ(first.bytes, 5u);
  EXPECT_EQ(first.speed, 1200u);
  EXPECT_GE(first.at_ns, before);
  EXPECT_LE(first.at_ns, after);
  EXPECT_EQ(device_->TakeWakes(), 1);
  // 8 333 333 ns a byte at 1200 bit/s, from the write on (the wire was
  // clear).
  const std::uint64_t byte_ns = oracle::ByteNs(1200);
  const std::uint64_t clear = device_->wire_clear_ns();
  EXPECT_EQ(clear, first.at_ns + 5 * byte_ns);

  // Bytes on the wire: 5 right after the write, fewer if this thread was
  // held up; bounded by the clock before and after the call.
  const std::uint64_t asked = NowNs();
  int queued = -1;
  ASSERT_EQ(ioctl(slave_, TIOCOUTQ, &queued), 0);
  const std::uint64_t answered = NowNs();
  auto bytes_left = [clear, byte_ns](std::uint64_t t) {
    return t >= clear ? 0
                      : static_cast<int>((clear - t + byte_ns - 1) / byte_ns);
  };
  EXPECT_LE(queued, bytes_left(asked));
  EXPECT_GE(queued, bytes_left(answered));
  EXPECT_LE(queued, 5);

  // A second write queues behind the first.
  ASSERT_EQ(write(slave_, "ab", 2), 2);
  const PelcorLineEntry second = device_->last();
  EXPECT_EQ(second.bytes, 2u);
  EXPECT_EQ(device_->wire_clear_ns(),
            std::max(clear, second.at_ns) + 2 * byte_ns);

  ASSERT_EQ(tcdrain(slave_), 0);
  EXPECT_GE(NowNs(), device_->wire_clear_ns());
  ASSERT_EQ(ioctl(slave_, TIOCOUTQ, &queued), 0);
  EXPECT_EQ(queued, 0);
}

TEST_F(PreloadedLine, WritevIsLoggedAsOneWrite) {
  ASSERT_EQ(SetSpeed(slave_, B1200, TCSANOW), 0);
  const std::uint32_t head = device_->head();
  char a[] = "abc", b[] = "de";
  const iovec parts[] = {{a, 3}, {b, 2}};
  ASSERT_EQ(writev(slave_, parts, 2), 5);
  ASSERT_EQ(device_->head(), head + 1);
  EXPECT_EQ(device_->last().kind,
            static_cast<std::uint32_t>(PELCOR_LINE_WRITE));
  EXPECT_EQ(device_->last().bytes, 5u);
  EXPECT_EQ(device_->wire_clear_ns(), device_->last().at_ns + 41'666'665u);
}

TEST_F(PreloadedLine, DrainsWaitUntilTheWireIsClear) {
  struct Case {
    const char* what;
    std::function<int(int)> drain;
  };
  const Case cases[] = {
      {"tcdrain", [](int fd) { return tcdrain(fd); }},
      {"TCSBRK 1", [](int fd) { return ioctl(fd, TCSBRK, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t clear = WriteAt1200(5);
    errno = EINTR;  // as the caller left it
    ASSERT_EQ(c.drain(slave_), 0);
    const std::uint64_t returned = NowNs();
    EXPECT_EQ(errno, EINTR);
    EXPECT_GE(returned, clear);
    EXPECT_LT(returned, clear + kLateNs);
  }
}

TEST_F(PreloadedLine, DrainingSettingsTakeEffectWhenTheWireIsClear) {
  struct Case {
    const char* what;
    std::function<int(int)> set;
  };
  const Case cases[] = {
      {"tcsetattr TCSADRAIN",
       [](int fd) { return SetSpeed(fd, B1200, TCSADRAIN); }},
      {"tcsetattr TCSAFLUSH",
       [](int fd) { return SetSpeed(fd, B1200, TCSAFLUSH); }},
      {"TCSETSW",
       [](int fd) { return SetSpeedByIoctl(fd, SetRequest::kTcsetsw, 1200); }},
      {"TCSETSF",
       [](int fd) { return SetSpeedByIoctl(fd, SetRequest::kTcsetsf, 1200); }},
      {"TCSETAW",
       [](int fd) { return SetSpeedByIoctl(fd, SetRequest::kTcsetaw, 1200); }},
      {"TCSETAF",
       [](int fd) { return SetSpeedByIoctl(fd, SetRequest::kTcsetaf, 1200); }},
      {"TCSETSW2",
       [](int fd) { return SetSpeedByIoctl(fd, SetRequest::kTcsetsw2, 1200); }},
      {"TCSETSF2",
       [](int fd) { return SetSpeedByIoctl(fd, SetRequest::kTcsetsf2, 1200); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t clear = WriteAt1200(5);
    const std::uint32_t head = device_->head();
    ASSERT_EQ(c.set(slave_), 0) << strerror(errno);
    const std::uint64_t returned = NowNs();
    EXPECT_GE(returned, clear);
    EXPECT_LT(returned, clear + kLateNs);
    ASSERT_EQ(device_->head(), head + 1);
    EXPECT_EQ(device_->last().kind,
              static_cast<std::uint32_t>(PELCOR_LINE_SETTINGS));
    EXPECT_GE(device_->last().at_ns, clear);
  }
}

TEST_F(PreloadedLine, ImmediateSettingsDoNotWaitForTheWire) {
  // 120 bytes at 1200 bit/s: the wire is busy for a second.
  const std::uint64_t clear = WriteAt1200(120);
  struct Case {
    const char* what;
    std::function<int(int)> set;
  };
  const Case cases[] = {
      {"tcsetattr TCSANOW",
       [](int fd) { return SetSpeed(fd, B1200, TCSANOW); }},
      {"TCSETS",
       [](int fd) { return SetSpeedByIoctl(fd, SetRequest::kTcsets, 1200); }},
      {"TCSETA",
       [](int fd) { return SetSpeedByIoctl(fd, SetRequest::kTcseta, 1200); }},
      {"TCSETS2",
       [](int fd) { return SetSpeedByIoctl(fd, SetRequest::kTcsets2, 1200); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.set(slave_), 0) << strerror(errno);
    EXPECT_LT(device_->last().at_ns, clear);
  }
  // A break (TCSBRK 0) is the terminal's own business, and logs nothing.
  const std::uint32_t head = device_->head();
  ASSERT_EQ(ioctl(slave_, TCSBRK, 0), 0);
  EXPECT_LT(NowNs(), clear);
  EXPECT_EQ(device_->head(), head);
}

TEST_F(PreloadedLine, AFullLogHoldsTheWriterUntilTheDeviceTakesAnEntry) {
  // The device has taken none of a full log.
  __atomic_store_n(&device_->state().log_head, PELCOR_LINE_LOG,
                   __ATOMIC_RELEASE);
  std::uint64_t freed_at = 0;
  std::thread device([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    freed_at = NowNs();
    __atomic_store_n(&device_->state().log_tail, 1u, __ATOMIC_RELEASE);
  });
  const ssize_t written = write(slave_, "x", 1);
  const std::uint64_t returned = NowNs();
  device.join();
  ASSERT_EQ(written, 1);
  EXPECT_GE(returned, freed_at);
  ASSERT_EQ(device_->head(), PELCOR_LINE_LOG + 1);
  EXPECT_EQ(device_->state().log[0].kind,
            static_cast<std::uint32_t>(PELCOR_LINE_WRITE));
  EXPECT_EQ(device_->state().log[0].bytes, 1u);
}

TEST_F(PreloadedLine, ErrnoIsTheCallersOrTheRealCallsOwn) {
  // Succeeding calls leave errno alone, though the wake goes nowhere.
  device_->CloseSocket();
  int dtr = TIOCM_DTR;
  errno = EINTR;
  EXPECT_EQ(ioctl(slave_, TIOCMBIS, &dtr), 0);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(write(slave_, "x", 1), 1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(SetSpeed(slave_, B2400, TCSANOW), 0);
  EXPECT_EQ(errno, EINTR);
  int queued = -1;
  EXPECT_EQ(ioctl(slave_, TIOCOUTQ, &queued), 0);
  EXPECT_EQ(errno, EINTR);

  // Failing calls fail as the terminal failed them, and log nothing.
  const std::uint32_t head = device_->head();
  termios t{};
  ASSERT_EQ(tcgetattr(slave_, &t), 0);
  errno = 0;
  EXPECT_EQ(tcsetattr(slave_, 99, &t), -1);
  EXPECT_EQ(errno, EINVAL);
  void* unreadable =
      mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unreadable, MAP_FAILED);
  errno = 0;
  EXPECT_EQ(write(slave_, unreadable, 5), -1);
  EXPECT_EQ(errno, EFAULT);
  munmap(unreadable, 4096);
  errno = 0;
  EXPECT_EQ(ioctl(slave_, TIOCMGET, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(device_->head(), head);
}

TEST_F(PreloadedLine, UnlistedTerminalsArePlain) {
  BarePty other;
  const int fd = OpenSlave(other);
  ASSERT_GE(fd, 0);
  ExpectPlain(fd, *device_);
  close(fd);
}

TEST_F(PreloadedLine, WithNoLinesListedTheLineIsPlain) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    if (value == nullptr) {
      unsetenv(PELCOR_LINE_ENV);
    } else {
      setenv(PELCOR_LINE_ENV, value, 1);
    }
    ExpectPlain(slave_, *device_);
  }
  // Listed again, it is simulated again.
  setenv(PELCOR_LINE_ENV, device_->path().c_str(), 1);
  device_->SetDeviceLines(PELCOR_LINE_DSR);
  EXPECT_EQ(ReadLines(slave_), 0x100);
}

TEST_F(PreloadedLine, AChangedListIsReadAgain) {
  BarePty other_pty;
  DeviceEnd other(other_pty.slave_path());
  other.SetDeviceLines(PELCOR_LINE_CAR);
  device_->SetDeviceLines(PELCOR_LINE_DSR);
  const int fd = OpenSlave(other_pty);
  ASSERT_GE(fd, 0);
  ExpectPlain(fd, other);

  // Both listed, with empty items around them.
  const std::string both = ":" + device_->path() + "::" + other.path() + ":";
  setenv(PELCOR_LINE_ENV, both.c_str(), 1);
  EXPECT_EQ(ReadLines(fd), 0x040);      // CAR
  EXPECT_EQ(ReadLines(slave_), 0x100);  // DSR
  close(fd);
}

TEST_F(PreloadedLine, AFileIsIgnoredUntilTheDeviceHasFilledItIn) {
  BarePty other_pty;
  DeviceEnd other(other_pty.slave_path(), /*filled=*/false);
  other.SetDeviceLines(PELCOR_LINE_CAR);
  setenv(PELCOR_LINE_ENV, other.path().c_str(), 1);
  const int fd = OpenSlave(other_pty);
  ASSERT_GE(fd, 0);
  ExpectPlain(fd, other);
  other.Fill();
  EXPECT_EQ(ReadLines(fd), 0x040);
  close(fd);
}

TEST_F(PreloadedLine, AFileListedBeforeItExistedIsFoundLater) {
  const std::string aside = device_->path() + ".aside";
  ASSERT_EQ(rename(device_->path().c_str(), aside.c_str()), 0);
  device_->SetDeviceLines(PELCOR_LINE_CAR);
  const std::string listed = device_->path() + ":";  // a value of its own
  setenv(PELCOR_LINE_ENV, listed.c_str(), 1);
  errno = 0;
  EXPECT_EQ(ReadLines(slave_), -1);
  EXPECT_EQ(errno, ENOTTY);
  ASSERT_EQ(rename(aside.c_str(), device_->path().c_str()), 0);
  // The library looks again for a listed file that it could not map at
  // most every 100 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ReadLines(slave_), 0x040);
}

TEST_F(PreloadedLine, AListedFolderServesEveryLineInItAndThoseMadeLater) {
  char made[] = "/tmp/pelcor-simline-folder-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string folder = made;
  BarePty first_pty, later_pty;
  auto first =
      std::make_unique<DeviceEnd>(first_pty.slave_path(), true, folder);
  first->SetDeviceLines(PELCOR_LINE_CAR);
  // The folder and the line listed before, as one value.
  const std::string listed = folder + ":" + device_->path();
  setenv(PELCOR_LINE_ENV, listed.c_str(), 1);
  const int first_fd = OpenSlave(first_pty);
  const int later_fd = OpenSlave(later_pty);
  ASSERT_GE(first_fd, 0);
  ASSERT_GE(later_fd, 0);
  device_->SetDeviceLines(PELCOR_LINE_DSR);
  EXPECT_EQ(ReadLines(first_fd), 0x040);  // CAR
  EXPECT_EQ(ReadLines(slave_), 0x100);    // DSR: the listed file still counts

  auto later =
      std::make_unique<DeviceEnd>(later_pty.slave_path(), true, folder);
  later->SetDeviceLines(PELCOR_LINE_RNG);
  // The library looks into a listed folder again at most every 100 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ReadLines(later_fd), 0x080);  // RNG
  close(first_fd);
  close(later_fd);
  first.reset();
  later.reset();
  rmdir(folder.c_str());
}

// A device killed leaves its file filled in; its terminal's number may be
// another terminal's by then.
TEST_F(PreloadedLine, TheLineOfADeviceThatIsGoneIsNeverUsed) {
  BarePty other_pty;
  DeviceEnd other(other_pty.slave_path());
  other.SetDeviceLines(PELCOR_LINE_CAR);
  other.Die();
  const std::string both = device_->path() + ":" + other.path();
  setenv(PELCOR_LINE_ENV, both.c_str(), 1);
  const int fd = OpenSlave(other_pty);
  ASSERT_GE(fd, 0);
  ExpectPlain(fd, other);
  close(fd);

  // One that dies while in use is let go within 100 ms of its death.
  device_->SetDeviceLines(PELCOR_LINE_DSR);
  EXPECT_EQ(ReadLines(slave_), 0x100);
  device_->Die();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ExpectPlain(slave_, *device_);
}

// Runs `argv` with this process's environment less LD_PRELOAD; its output.
std::string RunWithoutPreload(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "LD_PRELOAD=", 11) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; spawned == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (spawned == 0) waitpid(pid, nullptr, 0);
  return text;
}

// A 32-bit host (host_preload_probe32.c) under the 32-bit library, run by
// qemu-i386 (this machine's kernel may start no 32-bit programs).
TEST_F(PreloadedLine, A32BitHostSharesTheLine) {
  const std::string library = PELCOR_TEST_SIMLINE32;
  const std::string probe = PELCOR_TEST_PROBE32;
  const std::string qemu = PELCOR_TEST_QEMU_I386;
  if (library.empty() || probe.empty() || qemu.empty()) {
    GTEST_SKIP() << "needs the 32-bit line library (gcc-multilib) and "
                    "qemu-i386 (qemu-user)";
  }
  device_->SetDeviceLines(PELCOR_LINE_CTS | PELCOR_LINE_DSR | PELCOR_LINE_CAR);
  const std::uint64_t before = NowNs();
  const std::string output =
      RunWithoutPreload({qemu, "-E", "LD_PRELOAD=" + library, "-E",
                         std::string(PELCOR_LINE_ENV) + "=" + device_->path(),
                         probe, pty_.slave_path()});
  const std::uint64_t after = NowNs();

  std::ostringstream layout;
  layout << "layout 4 " << sizeof(PelcorLineEntry) << ' '
         << offsetof(PelcorLineState, slave_rdev) << ' '
         << offsetof(PelcorLineState, wire_clear_ns) << ' '
         << offsetof(PelcorLineState, log) << ' '
         << offsetof(PelcorLineState, log_tail) << ' '
         << offsetof(PelcorLineState, device_lines) << ' '
         << sizeof(PelcorLineState) << '\n';
  EXPECT_EQ(output, layout.str() +
                        "lines 0 352\n"  // CTS, DSR, CAR
                        "dtr 0\n"
                        "wrote 3\n");
  EXPECT_EQ(device_->host_lines(), 0x002u);
  // Its settings, its write, and its close.
  ASSERT_EQ(device_->head(), 3u);
  EXPECT_EQ(device_->last().kind,
            static_cast<std::uint32_t>(PELCOR_LINE_CLOSED));
  const PelcorLineEntry& write = device_->entry(1);
  EXPECT_EQ(write.kind, static_cast<std::uint32_t>(PELCOR_LINE_WRITE));
  EXPECT_EQ(write.bytes, 3u);
  // The terminal's own, read through TCGETS where qemu knows no TCGETS2.
  EXPECT_EQ(write.speed, 38400u);
  EXPECT_GE(write.at_ns, before);
  EXPECT_LE(write.at_ns, after);
  // 260 416 ns a byte at 38400 bit/s.
  EXPECT_EQ(device_->wire_clear_ns(),
            write.at_ns + 3 * std::uint64_t{oracle::ByteNs(38400)});
  EXPECT_EQ(device_->TakeWakes(), 3);
}

}  // namespace
}  // namespace pelcor::test
