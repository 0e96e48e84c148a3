// The serial services over POSIX terminals: the Win32 calls of
// local_serial.h, done with open, flock, termios, poll, read and write on a
// descriptor. Reads and writes wait to their deadlines to the nanosecond, never
// ending before them (posix_wait.h).
//
// The handle is the descriptor itself. What a Win32 serial driver keeps for
// an open port (timeouts, event mask, queue sizes) lives here in a small
// fixed table, with a mark for a device that has gone away. A handle that is
// not in the table is refused with EBADF before anything reaches the
// descriptor, so a closed port's number, since given to another file of the
// host, is never read, written or set.
//
// Every call that fails leaves errno as the reason, and GetLastError returns
// errno, so the code the host sees is the one the failing system call gave.
//
// Port names: "COM1" to "COM4" open the path in PELCOR_COM1 to PELCOR_COM4
// when it is set, else /dev/ttyS0 to /dev/ttyS3. A path that is not a
// terminal does not open (ENOTTY). One that names a serial device server
// never comes here: serial_dispatch.cpp opens it as a network port.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/local_serial.h"
#include "platform/posix_line_settings.h"
#include "platform/posix_port_names.h"
#include "platform/posix_tty.h"
#include "platform/posix_wait.h"
#include "platform/read_timing.h"
#include "platform/serial.h"

namespace pelcor::os {

namespace {

using posix::TtyMode;

// The Win32 values this backend understands beyond those in serial.h.
constexpr DWORD kPurgeTxClear = 0x0004;
constexpr DWORD kMsDsrOn = 0x0020, kMsRingOn = 0x0040, kMsRlsdOn = 0x0080;

// The library opens COM1 to COM4, each at most once.
constexpr int kMaxOpenPorts = 4;

struct OpenPort {
  bool used;
  int fd;
  bool exclusive;  // TIOCEXCL set by us
  // Nonzero once the device has gone (hang-up, EIO, ENXIO): every later
  // call but CloseHandle fails at once with it.
  int gone_error;
  COMMTIMEOUTS timeouts;
  DWORD event_mask, in_queue, out_queue;
  int timer = -1;  // wakes the port's waits at their deadlines; -1: none
};

constinit OpenPort open_ports[kMaxOpenPorts] = {};

BOOL Fail(int error) {
  errno = error;
  return 0;
}

bool MeansGone(int error) {
  return error == EIO || error == ENXIO || error == ENODEV;
}

// Fails with the errno of the system call that just failed, and marks the
// port when that errno says the device has gone.
BOOL FailFrom(OpenPort& port) {
  if (MeansGone(errno)) port.gone_error = errno;
  return 0;
}

BOOL Gone(OpenPort& port) {
  port.gone_error = EIO;
  return Fail(EIO);
}

OpenPort* Find(HANDLE h) {
  if (h < 0 || h > INT_MAX) return nullptr;
  for (OpenPort& p : open_ports) {
    if (p.used && p.fd == static_cast<int>(h)) return &p;
  }
  return nullptr;
}

// The port behind `h`, ready for use; null with errno set for a handle this
// backend did not open, or whose device has gone.
OpenPort* Usable(HANDLE h) {
  OpenPort* p = Find(h);
  if (p == nullptr) {
    errno = EBADF;
    return nullptr;
  }
  if (p->gone_error != 0) {
    errno = p->gone_error;
    return nullptr;
  }
  return p;
}

// Opens the path that stands for "COM1" to "COM4"; -1 with errno set.
int OpenPortPath(const char* name, int flags) {
  const posix::PortNames* names = posix::PortNamesOfDevice(name);
  if (names == nullptr) {
    errno = ENOENT;
    return -1;
  }
  const char* path = posix::PortPath(*names);
  int fd;
  do {
    fd = open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::int64_t NowNanos() { return posix::MonotonicNow(); }

// Sets or clears modem-control lines. A device without them (a
// pseudo-terminal) refuses the request with ENOTTY or EINVAL; a line that
// does not exist is as good as dropped, so that is not a failure there.
bool SetModemLines(int fd, unsigned long request, int bits) {
  if (bits == 0 || ioctl(fd, request, &bits) == 0) return true;
  return errno == ENOTTY || errno == EINVAL;
}

}  // namespace

constinit const DWORD kInvalidHandleError = EBADF;

// The whole time, whatever signals come; errno is left as it was.
void Sleep(DWORD ms) {
  const int saved = errno;
  timespec left{static_cast<time_t>(ms / 1000),
                static_cast<long>(ms % 1000) * 1'000'000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

DWORD GetLastError() { return static_cast<DWORD>(errno); }

std::int64_t MonotonicNanos() { return NowNanos(); }

namespace local {

// The environment's own string: it outlives the call, so the room is not
// needed here.
const char* ConfiguredPath(const char* device, char*, std::size_t) {
  const posix::PortNames* names = posix::PortNamesOfDevice(device);
  return names != nullptr ? posix::PortPathFromVariable(*names) : nullptr;
}

HANDLE CreateFileA(const char* name, DWORD access, DWORD share_mode, void*,
                   DWORD, DWORD, HANDLE) {
  OpenPort* slot = nullptr;
  for (OpenPort& p : open_ports) {
    if (!p.used) {
      slot = &p;
      break;
    }
  }
  if (slot == nullptr) {
    errno = EMFILE;
    return INVALID_HANDLE_VALUE;
  }
  const bool reads = access & GENERIC_READ, writes = access & GENERIC_WRITE;
  const int mode = reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
  const int fd = OpenPortPath(name, mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  // Only a terminal is a serial port. A regular file, a FIFO or /dev/null
  // would open, fail its set-up, and then take the device's frames in place
  // of the host's data.
  if (!isatty(fd)) {
    close(fd);
    errno = ENOTTY;
    return INVALID_HANDLE_VALUE;
  }

  if (share_mode == 0) {
    // The lock keeps any other opener that asks for it off the port, root
    // included, and goes with the close. TIOCEXCL keeps off the openers
    // that do not lock, except root; not every device takes it.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return INVALID_HANDLE_VALUE;
    }
  }
  *slot = OpenPort{};
  slot->used = true;
  slot->fd = fd;
  slot->exclusive = share_mode == 0 && ioctl(fd, TIOCEXCL) == 0;
  slot->timer = posix::OpenDeadlineTimer();
  posix::RequestLowLatency(fd);
  return fd;
}

BOOL GetCommState(HANDLE h, DCB* dcb) {
  OpenPort* p = Usable(h);
  if (p == nullptr) return 0;
  TtyMode mode{};
  if (posix::GetTtyMode(p->fd, &mode) != 0) return FailFrom(*p);
  *dcb = posix::DcbOfMode(mode);
  return 1;
}

BOOL SetCommState(HANDLE h, DCB* dcb) {
  OpenPort* p = Usable(h);
  if (p == nullptr) return 0;
  TtyMode asked{};
  if (!posix::ModeOfDcb(*dcb, &asked)) return Fail(EINVAL);
  TtyMode before{};
  if (posix::GetTtyMode(p->fd, &before) != 0) return FailFrom(*p);
  asked.vstart = dcb->fOutX || dcb->fInX
                     ? static_cast<std::uint8_t>(dcb->XonChar)
                     : before.vstart;
  asked.vstop = dcb->fOutX || dcb->fInX
                    ? static_cast<std::uint8_t>(dcb->XoffChar)
                    : before.vstop;
  if (posix::SetTtyMode(p->fd, asked) != 0) return FailFrom(*p);
  // Drivers round a speed they cannot make, or keep the old one, without
  // saying so; a record that did not take is refused whole, as a Win32
  // driver refuses it, and the port keeps what it had.
  TtyMode got{};
  if (posix::GetTtyMode(p->fd, &got) != 0) return FailFrom(*p);
  if (!posix::DriverTook(asked, got)) {
    posix::SetTtyMode(p->fd, before);
    return Fail(EINVAL);
  }
  // Lines after the settings: leaving speed 0 raises DTR and RTS.
  int clear = 0, set = 0;
  (dcb->fDtrControl == posix::kDtrControlEnable ? set : clear) |= TIOCM_DTR;
  if (dcb->fRtsControl != posix::kRtsControlHandshake) {
    (dcb->fRtsControl == posix::kRtsControlEnable ? set : clear) |= TIOCM_RTS;
  }
  if (!SetModemLines(p->fd, TIOCMBIC, clear) ||
      !SetModemLines(p->fd, TIOCMBIS, set)) {
    return FailFrom(*p);
  }
  return 1;
}

// Nothing here waits for communication events; the mask is kept for its
// own sake, as the driver would keep it.
BOOL SetCommMask(HANDLE h, DWORD mask) {
  OpenPort* p = Usable(h);
  if (p == nullptr) return 0;
  p->event_mask = mask;
  return 1;
}

// The terminal's queues have sizes of their own; the request is kept.
BOOL SetupComm(HANDLE h, DWORD in_queue, DWORD out_queue) {
  OpenPort* p = Usable(h);
  if (p == nullptr) return 0;
  p->in_queue = in_queue;
  p->out_queue = out_queue;
  return 1;
}

BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) {
  OpenPort* p = Usable(h);
  if (p == nullptr) return 0;
  p->timeouts = *timeouts;
  return 1;
}

// Reads and writes are synchronous, so there is nothing to abort; the
// clear flags flush the terminal's queues.
BOOL PurgeComm(HANDLE h, DWORD flags) {
  OpenPort* p = Usable(h);
  if (p == nullptr) return 0;
  const bool rx = flags & PURGE_RXCLEAR, tx = flags & kPurgeTxClear;
  if (!rx && !tx) return 1;
  const int queue = rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH;
  if (tcflush(p->fd, queue) != 0) return FailFrom(*p);
  return 1;
}

// Ends when every byte is with the driver or at the write deadline, whichever
// is first; a write that the deadline cuts short succeeds with the count
// that went, as a Win32 write timeout does.
BOOL WriteFile(HANDLE h, const void* data, DWORD size, DWORD* written,
               void* overlapped) {
  if (written != nullptr) *written = 0;
  OpenPort* p = Usable(h);
  if (p == nullptr) return 0;
  if (overlapped != nullptr) return Fail(EINVAL);  // never opened overlapped
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::int64_t deadline = WriteDeadline(p->timeouts, size, NowNanos());
  DWORD done = 0;
  while (done < size) {
    const ssize_t n = write(p->fd, bytes + done, size - done);
    if (n > 0) {
      done += static_cast<DWORD>(n);
      if (written != nullptr) *written = done;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return FailFrom(*p);
    // The output queue is full: wait for room.
    const int events = posix::WaitUntil(p->fd, p->timer, POLLOUT, deadline);
    if (events < 0) return FailFrom(*p);
    if (events == 0) break;
    if (events & POLLNVAL) return Fail(EBADF);
    if (!(events & POLLOUT)) return Gone(*p);
  }
  return 1;
}

// Ends with the bytes asked for, or when the timeouts say (the same rules as
// Win32's, from read_timing.h, against the monotonic clock), or at once when
// the device has gone. Takes no byte beyond those asked for.
BOOL ReadFile(HANDLE h, void* data, DWORD size, DWORD* read_count,
              void* overlapped) {
  if (read_count != nullptr) *read_count = 0;
  OpenPort* p = Usable(h);
  if (p == nullptr) return 0;
  if (overlapped != nullptr) return Fail(EINVAL);
  auto* out = static_cast<std::uint8_t*>(data);
  ReadProgress progress{NowNanos(), size, 0, 0};
  while (progress.got < size) {
    const int events = posix::WaitUntil(p->fd, p->timer, POLLIN,
                                        ReadDeadline(p->timeouts, progress));
    if (events < 0) return FailFrom(*p);
    if (events == 0) break;
    if (events & POLLNVAL) return Fail(EBADF);
    // Bytes first: a hang-up may come with bytes still to read.
    if (!(events & POLLIN)) return Gone(*p);
    const ssize_t n = read(p->fd, out + progress.got, size - progress.got);
    if (n > 0) {
      progress.got += static_cast<DWORD>(n);
      progress.last_byte_ns = NowNanos();
      if (read_count != nullptr) *read_count = progress.got;
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return FailFrom(*p);
    // Readable, yet nothing to read: the line has been hung up.
    return Gone(*p);
  }
  return 1;
}

BOOL GetCommModemStatus(HANDLE h, DWORD* status) {
  OpenPort* p = Usable(h);
  if (p == nullptr) return 0;
  int lines = 0;
  if (ioctl(p->fd, TIOCMGET, &lines) != 0) return FailFrom(*p);
  *status = ((lines & TIOCM_CTS) ? MS_CTS_ON : 0) |
            ((lines & TIOCM_DSR) ? kMsDsrOn : 0) |
            ((lines & TIOCM_RNG) ? kMsRingOn : 0) |
            ((lines & TIOCM_CAR) ? kMsRlsdOn : 0);
  return 1;
}

// The queues' byte counts as the terminal gives them. A terminal keeps no
// line errors for later, so `errors` is always 0.
BOOL ClearCommError(HANDLE h, DWORD* errors, COMSTAT* stat) {
  OpenPort* p = Usable(h);
  if (p == nullptr) return 0;
  if (stat != nullptr) {
    int out = 0, in = 0;
    if (ioctl(p->fd, TIOCOUTQ, &out) != 0) return FailFrom(*p);
    if (ioctl(p->fd, FIONREAD, &in) != 0) return FailFrom(*p);
    *stat = COMSTAT{};
    stat->cbInQue = static_cast<DWORD>(std::max(in, 0));
    stat->cbOutQue = static_cast<DWORD>(std::max(out, 0));
  }
  if (errors != nullptr) *errors = 0;
  return 1;
}

BOOL CloseHandle(HANDLE h) {
  OpenPort* p = Find(h);
  if (p == nullptr) return Fail(EBADF);
  const int fd = p->fd;
  const bool exclusive = p->exclusive;
  posix::CloseDeadlineTimer(p->timer);
  *p = OpenPort{};
  // Exclusive mode belongs to the terminal, not to this descriptor; the
  // lock goes with the close.
  if (exclusive) ioctl(fd, TIOCNXCL);
  // After EINTR the descriptor is closed all the same on Linux and most
  // other systems; trying again could close someone else's.
  if (close(fd) != 0 && errno != EINTR) return 0;
  return 1;
}

}  // namespace local

}  // namespace pelcor::os
