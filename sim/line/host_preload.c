/*
 * The library that a host of the simulated device preloads (LD_PRELOAD,
 * built as libpelcor_simline.so): its interposed calls. A pseudo-terminal
 * has no modem lines and no line rate; this library gives it both, for the
 * descriptors of the lines listed in PELCOR_SIM_LINES (line_state.h) and for
 * nothing else:
 *  - TIOCMGET answers the device's lines together with the host's DTR and
 *    RTS; TIOCMSET/TIOCMBIS/TIOCMBIC set the host's (a plain pty refuses
 *    them) and log the change;
 *  - each write() is logged with its time and speed, and keeps the wire busy
 *    for ten bit times a byte: TIOCOUTQ counts the bytes still on it, and
 *    tcdrain() (TCSBRK with a nonzero argument) and the draining forms of
 *    tcsetattr()/TCSETS* wait until it is clear, as a real port does;
 *  - each change of the line's settings logs the speed it now runs at;
 *  - close() logs that the host let go of the line, so that the device takes
 *    the bytes of a next host that does not log them as they come.
 * Which line a descriptor is, is listed_lines.c's to say; the line's
 * shared state, its log and the device's wake-ups are host_line.c's. Every
 * other call, and every call while PELCOR_SIM_LINES is unset or empty, goes
 * straight to the C library.
 *
 * Built for 64-bit processes and, with -m32, for 32-bit ones (32-bit Wine),
 * which share the state file's layout. Plain C: the kernel's termios2
 * (<asm/termbits.h>) cannot share a file with glibc's <termios.h>, so
 * tcsetattr() is declared here with an opaque pointer.
 */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "host_line.h"
#include "line_state.h"

#define EXPORT __attribute__((visibility("default")))

/* The C library's tcsetattr() and tcdrain(), declared without <termios.h>:
 * the termios pointer is only passed on. */
int tcsetattr(int fd, int action, const struct termios *settings);
int tcdrain(int fd);
#if defined(__i386__)
/* The ioctl() of 32-bit programs built with a 64-bit time_t. */
int __ioctl_time64(int fd, unsigned long request, ...);
#endif

/* ---- The C library's functions ---------------------------------------- */

typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef ssize_t (*writev_fn)(int, const struct iovec *, int);
typedef int (*tcsetattr_fn)(int, int, const struct termios *);
typedef int (*tcdrain_fn)(int);
typedef int (*close_fn)(int);

static struct {
  ioctl_fn ioctl;
#if defined(__i386__)
  ioctl_fn ioctl_time64;
#endif
  write_fn write;
  writev_fn writev;
  tcsetattr_fn tcsetattr;
  tcdrain_fn tcdrain;
  close_fn close;
} real;
static pthread_once_t real_once = PTHREAD_ONCE_INIT;

/* Set while this thread runs the library's own work: a call that comes back
 * into the library from there (from dlsym, or a C library whose tcsetattr
 * calls ioctl) goes straight through. */
static _Thread_local int inside;

static void *next_symbol(const char *name) { return dlsym(RTLD_NEXT, name); }

static void resolve_real(void) {
  /* dlsym returns object pointers; these are functions (POSIX allows it). */
  real.ioctl = (ioctl_fn)next_symbol("ioctl");
#if defined(__i386__)
  real.ioctl_time64 = (ioctl_fn)next_symbol("__ioctl_time64");
#endif
  real.write = (write_fn)next_symbol("write");
  real.writev = (writev_fn)next_symbol("writev");
  real.tcsetattr = (tcsetattr_fn)next_symbol("tcsetattr");
  real.tcdrain = (tcdrain_fn)next_symbol("tcdrain");
  real.close = (close_fn)next_symbol("close");
}

/* Resolves the C library's functions once, thread-safely. Not while this
 * thread is inside the library: the calls then use raw system calls. */
static void need_real(void) {
  if (inside) return;
  inside = 1;
  pthread_once(&real_once, resolve_real);
  inside = 0;
}

static int call_ioctl(ioctl_fn fn, int fd, unsigned long request, void *arg) {
  if (fn != NULL) return fn(fd, request, arg);
  return (int)syscall(SYS_ioctl, fd, request, arg);
}

static ssize_t call_write(int fd, const void *buf, size_t n) {
  if (real.write != NULL) return real.write(fd, buf, n);
  return syscall(SYS_write, fd, buf, n);
}

static ssize_t call_writev(int fd, const struct iovec *iov, int count) {
  if (real.writev != NULL) return real.writev(fd, iov, count);
  return syscall(SYS_writev, fd, iov, count);
}

static int call_tcsetattr(int fd, int action, const struct termios *t) {
  if (real.tcsetattr != NULL) return real.tcsetattr(fd, action, t);
  errno = ENOSYS; /* only while resolving, where nobody sets a terminal */
  return -1;
}

static int call_tcdrain(int fd) {
  if (real.tcdrain != NULL) return real.tcdrain(fd);
  return (int)syscall(SYS_ioctl, fd, TCSBRK, 1);
}

static int call_close(int fd) {
  if (real.close != NULL) return real.close(fd);
  return (int)syscall(SYS_close, fd);
}

/* ---- Calls for a line --------------------------------------------------- */

/* The start of every call the library may act on: the line behind `fd`,
 * with this thread marked inside the library, or NULL (and not marked) to
 * pass the call straight on. errno is as the caller left it either way. */
static struct PelcorLineState *enter(int fd) {
  if (inside) return NULL;
  const int saved = errno;
  need_real();
  inside = 1;
  struct PelcorLineState *line = line_of(fd);
  if (line == NULL) inside = 0;
  errno = saved;
  return line;
}

static void leave(void) { inside = 0; }

static int is_drain_request(unsigned long request) {
  return request == TCSETSW || request == TCSETSF || request == TCSETSW2 ||
         request == TCSETSF2 || request == TCSETAW || request == TCSETAF;
}

static int is_settings_request(unsigned long request) {
  return request == TCSETS || request == TCSETS2 || request == TCSETA ||
         is_drain_request(request);
}

static int is_line_request(unsigned long request) {
  return request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS ||
         request == TIOCMBIC || request == TIOCOUTQ || request == TCSBRK ||
         is_settings_request(request);
}

/* ioctl() for a line; `fn` is the C library's function the call came for. */
static int line_ioctl(ioctl_fn fn, int fd, unsigned long request, void *arg) {
  if (!is_line_request(request)) return call_ioctl(fn, fd, request, arg);
  struct PelcorLineState *line = enter(fd);
  if (line == NULL) return call_ioctl(fn, fd, request, arg);

  int result = 0;
  const int saved = errno;
  if (is_settings_request(request)) {
    if (is_drain_request(request)) wait_for_wire(line);
    result = call_ioctl(fn, fd, request, arg);
    const int error = errno;
    if (result == 0) note_settings(line, read_speed(fd), 0, 0);
    errno = error;
  } else if (request == TCSBRK && arg == NULL) {
    /* TCSBRK with 0 sends a break: the terminal's own business. */
    result = call_ioctl(fn, fd, request, arg);
  } else if (request == TCSBRK) {
    wait_for_wire(line); /* tcdrain() */
    errno = saved;
  } else if (arg == NULL) {
    errno = EFAULT;
    result = -1;
  } else if (request == TIOCMGET) {
    /* The caller's int may sit at any address, as the kernel allows (a
     * Python host passes a bytes buffer): copied, never dereferenced. */
    const int lines = (int)modem_lines(line);
    memcpy(arg, &lines, sizeof lines);
  } else if (request == TIOCOUTQ) {
    const int queued = bytes_on_wire(line, fd);
    memcpy(arg, &queued, sizeof queued);
    errno = saved;
  } else {
    /* TIOCMSET, TIOCMBIS, TIOCMBIC: a plain pty refuses them. */
    int given;
    memcpy(&given, arg, sizeof given);
    const uint32_t bits = (uint32_t)given;
    host_speed(line, fd);
    note_settings(line, 0, request, bits);
    errno = saved;
  }
  leave();
  return result;
}

/* ---- The interposed functions ------------------------------------------ */

/* Present in every process that has the library loaded. */
EXPORT uint32_t pelcor_simline_version(void) { return PELCOR_LINE_VERSION; }

EXPORT int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void *arg = va_arg(args, void *);
  va_end(args);
  need_real();
  return line_ioctl(real.ioctl, fd, request, arg);
}

#if defined(__i386__)
EXPORT int __ioctl_time64(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void *arg = va_arg(args, void *);
  va_end(args);
  need_real();
  return line_ioctl(real.ioctl_time64 != NULL ? real.ioctl_time64 : real.ioctl,
                    fd, request, arg);
}
#endif

/* Logs what a write to a line that started at `at` moved, keeping the
 * write's errno, and leaves the line. */
static ssize_t written_to(struct PelcorLineState *line, int fd, uint64_t at,
                          ssize_t written) {
  if (written > 0) {
    const int error = errno;
    note_write(line, fd, at, (uint64_t)written);
    errno = error;
  }
  leave();
  return written;
}

EXPORT ssize_t write(int fd, const void *buf, size_t n) {
  struct PelcorLineState *line = enter(fd);
  if (line == NULL) return call_write(fd, buf, n);
  const uint64_t at = now_ns();
  return written_to(line, fd, at, call_write(fd, buf, n));
}

EXPORT ssize_t writev(int fd, const struct iovec *iov, int count) {
  struct PelcorLineState *line = enter(fd);
  if (line == NULL) return call_writev(fd, iov, count);
  const uint64_t at = now_ns();
  return written_to(line, fd, at, call_writev(fd, iov, count));
}

/* glibc's tcsetattr() makes its system call itself, past ioctl(). */
EXPORT int tcsetattr(int fd, int action, const struct termios *settings) {
  struct PelcorLineState *line = enter(fd);
  if (line == NULL) return call_tcsetattr(fd, action, settings);
  if (action == TCSADRAIN || action == TCSAFLUSH) wait_for_wire(line);
  const int result = call_tcsetattr(fd, action, settings);
  const int error = errno;
  if (result == 0) note_settings(line, read_speed(fd), 0, 0);
  errno = error;
  leave();
  return result;
}

/* glibc's tcdrain() too. */
EXPORT int tcdrain(int fd) {
  struct PelcorLineState *line = enter(fd);
  if (line == NULL) return call_tcdrain(fd);
  const int saved = errno;
  wait_for_wire(line);
  errno = saved;
  leave();
  return 0;
}

/* The host lets go of the line: the device then takes bytes that nobody
 * logs (the next host may not preload this library) as they come. */
EXPORT int close(int fd) {
  struct PelcorLineState *line = enter(fd);
  if (line == NULL) return call_close(fd);
  note_closed(line);
  leave();
  return call_close(fd);
}
