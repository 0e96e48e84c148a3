/*
 * The host's end of a simulated serial line, preloaded (LD_PRELOAD) into a
 * process that opens the simulated device's pseudo-terminal slave. A
 * pseudo-terminal has no modem lines and no line rate; this library gives
 * it both, for the descriptors of the lines listed in PELCOR_SIM_LINES
 * (line_state.h) and for nothing else:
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
 * After each log entry a datagram wakes the device. Every other call, and
 * every call while PELCOR_SIM_LINES is unset or empty, goes straight to the
 * C library.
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
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "line_state.h"

#define EXPORT __attribute__((visibility("default")))

/* The layout is the same for 32- and 64-bit processes: the same literal
 * offsets hold in both builds, and every 64-bit field sits on 8 bytes (the
 * map is page-aligned), which i386's 64-bit atomics need. */
_Static_assert(sizeof(struct PelcorLineEntry) == 24, "entry layout");
_Static_assert(offsetof(struct PelcorLineState, slave_rdev) == 8, "layout");
_Static_assert(offsetof(struct PelcorLineState, lock) == 128, "layout");
_Static_assert(offsetof(struct PelcorLineState, wire_clear_ns) == 144,
               "layout");
_Static_assert(offsetof(struct PelcorLineState, log) == 152, "layout");
_Static_assert(offsetof(struct PelcorLineState, log_tail) == 6296, "layout");
_Static_assert(offsetof(struct PelcorLineState, device_lines) == 6300,
               "layout");
_Static_assert(sizeof(struct PelcorLineState) == 6304, "layout");

/* The C library's tcsetattr() and tcdrain(), declared without <termios.h>:
 * the termios pointer is only passed on. */
int tcsetattr(int fd, int action, const struct termios *settings);
int tcdrain(int fd);
#if defined(__i386__)
/* The ioctl() of 32-bit programs built with a 64-bit time_t. */
int __ioctl_time64(int fd, unsigned long request, ...);
#endif

/* Waits are bounded: a drain for this long (a real port waits as long as
 * the bytes need; a longer backlog than this is not the simulator's use),
 * and a writer that finds the log full for LOG_WAIT_NS, after which the
 * device is taken to be gone and the entry is dropped. A line lock held
 * longer than LOCK_STEAL_NS belonged to a process that died holding it. */
#define DRAIN_WAIT_NS 5000000000ull
#define LOG_WAIT_NS 2000000000ull
#define LOG_POLL_NS 100000ull
#define LOCK_STEAL_NS 1000000000ull
#define LOCK_POLL_NS 50000ull
/* A listed file that is missing or still too short is tried again after
 * this. */
#define RETRY_MAP_NS 100000000ull

#define HOST_LINES (PELCOR_LINE_DTR | PELCOR_LINE_RTS)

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

/* ---- Time --------------------------------------------------------------- */

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static void sleep_until_ns(uint64_t when) {
  struct timespec ts = {(time_t)(when / 1000000000ull),
                        (long)(when % 1000000000ull)};
  /* A signal ends the sleep early; the callers look at the clock again. */
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL);
}

/* The time one byte takes on the wire: a start bit, eight data bits and a
 * stop bit. The device counts in the same whole nanoseconds. 0 at speed 0
 * (the line is hung up, or its speed is not known). */
static uint64_t byte_ns(uint32_t speed) {
  return speed == 0 ? 0 : 10000000000ull / speed;
}

/* ---- The lines listed in PELCOR_SIM_LINES ------------------------------ */

/* A state file this process has mapped. Mappings are kept for the life of
 * the process (another thread may be using one), and a file listed again
 * is found by its identity rather than mapped a second time. */
struct mapped_file {
  struct mapped_file *next;
  uint64_t dev, ino;
  struct PelcorLineState *state;
};

/* One value of PELCOR_SIM_LINES, parsed. A value replaced by a new one is
 * kept too, for the same reason, reachable from its successor. */
struct line_list {
  struct line_list *replaced; /* the list in use before this one */
  char *value;
  char *paths; /* the value, cut into the entries' paths */
  size_t count;
  uint64_t retry_at_ns;            /* under list_mutex */
  struct line_entry {              /* one listed file */
    char *path;                    /* as listed */
    struct PelcorLineState *state; /* NULL until it could be mapped */
  } entries[];
};

static pthread_mutex_t list_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct mapped_file *mapped_files; /* under list_mutex */
static struct line_list *current_list;   /* atomic: the list in use */

/* Maps the state file at `path`, or finds its mapping. NULL when it does not
 * exist yet or is shorter than the layout (the device is still making it:
 * touching a page past its end would fault). Under list_mutex. */
static struct PelcorLineState *map_file(const char *path) {
  const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return NULL;
  struct stat st;
  struct PelcorLineState *state = NULL;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < (off_t)sizeof(struct PelcorLineState)) {
    close(fd);
    return NULL;
  }
  for (struct mapped_file *m = mapped_files; m != NULL; m = m->next) {
    if (m->dev == (uint64_t)st.st_dev && m->ino == (uint64_t)st.st_ino) {
      state = m->state;
      break;
    }
  }
  if (state == NULL) {
    struct mapped_file *m = malloc(sizeof *m);
    void *map = m == NULL ? MAP_FAILED
                          : mmap(NULL, sizeof(struct PelcorLineState),
                                 PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      free(m);
    } else {
      m->dev = (uint64_t)st.st_dev;
      m->ino = (uint64_t)st.st_ino;
      m->state = state = map;
      m->next = mapped_files;
      mapped_files = m;
    }
  }
  close(fd);
  return state;
}

/* Parses a value of PELCOR_SIM_LINES and maps the files it lists. Under
 * list_mutex. */
static struct line_list *parse_list(const char *value) {
  size_t count = 1;
  for (const char *c = value; *c != '\0'; ++c) count += *c == ':';
  const size_t length = strlen(value);
  struct line_list *list =
      calloc(1, sizeof *list + count * sizeof list->entries[0]);
  char *copy = malloc(length + 1);
  char *paths = malloc(length + 1);
  if (list == NULL || copy == NULL || paths == NULL) {
    free(list);
    free(copy);
    free(paths);
    return NULL;
  }
  memcpy(copy, value, length + 1);
  memcpy(paths, value, length + 1);
  list->value = copy;
  list->paths = paths;
  char *rest = paths;
  for (char *path = strsep(&rest, ":"); path != NULL;
       path = strsep(&rest, ":")) {
    if (*path == '\0') continue;
    list->entries[list->count].path = path;
    list->entries[list->count].state = map_file(path);
    ++list->count;
  }
  list->retry_at_ns = now_ns() + RETRY_MAP_NS;
  return list;
}

/* The list for the variable's current value, parsed again when the value
 * changed (a host may set it just before opening the line). */
static struct line_list *lines_listed(const char *value) {
  struct line_list *list = __atomic_load_n(&current_list, __ATOMIC_ACQUIRE);
  if (list != NULL && strcmp(list->value, value) == 0) return list;
  pthread_mutex_lock(&list_mutex);
  list = current_list;
  if (list == NULL || strcmp(list->value, value) != 0) {
    struct line_list *parsed = parse_list(value);
    if (parsed != NULL) {
      parsed->replaced = list;
      __atomic_store_n(&current_list, parsed, __ATOMIC_RELEASE);
      list = parsed;
    }
  }
  pthread_mutex_unlock(&list_mutex);
  return list;
}

/* Maps the listed files that could not be mapped before, now and then. */
static void retry_unmapped(struct line_list *list) {
  pthread_mutex_lock(&list_mutex);
  const uint64_t now = now_ns();
  if (now >= list->retry_at_ns) {
    list->retry_at_ns = now + RETRY_MAP_NS;
    for (size_t i = 0; i < list->count; ++i) {
      struct line_entry *e = &list->entries[i];
      if (__atomic_load_n(&e->state, __ATOMIC_ACQUIRE) == NULL) {
        __atomic_store_n(&e->state, map_file(e->path), __ATOMIC_RELEASE);
      }
    }
  }
  pthread_mutex_unlock(&list_mutex);
}

static struct PelcorLineState *match(struct line_list *list, uint64_t rdev,
                                     int *unmapped) {
  for (size_t i = 0; i < list->count; ++i) {
    struct PelcorLineState *s =
        __atomic_load_n(&list->entries[i].state, __ATOMIC_ACQUIRE);
    if (s == NULL) {
      *unmapped = 1;
    } else if (__atomic_load_n(&s->magic, __ATOMIC_ACQUIRE) ==
                   PELCOR_LINE_MAGIC &&
               s->version == PELCOR_LINE_VERSION && s->slave_rdev == rdev) {
      return s; /* filled in by the device, and this line's */
    }
  }
  return NULL;
}

/* The simulated line behind `fd`, or NULL for any other descriptor (and
 * whenever no lines are listed). */
static struct PelcorLineState *line_of(int fd) {
  const char *value = getenv(PELCOR_LINE_ENV);
  if (value == NULL || *value == '\0') return NULL;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return NULL;
  struct line_list *list = lines_listed(value);
  if (list == NULL) return NULL;
  int unmapped = 0;
  struct PelcorLineState *line = match(list, (uint64_t)st.st_rdev, &unmapped);
  if (line == NULL && unmapped) {
    retry_unmapped(list);
    line = match(list, (uint64_t)st.st_rdev, &unmapped);
  }
  return line;
}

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

/* ---- The shared state --------------------------------------------------- */

/* Takes the line's lock, shared with the host's other processes and
 * threads. The holder only stores a few fields, so a lock held for long
 * belonged to a process that died holding it, and is taken over. */
static void lock_line(struct PelcorLineState *line) {
  uint64_t since = 0;
  for (unsigned tries = 0;
       __atomic_exchange_n(&line->lock, 1u, __ATOMIC_ACQUIRE) != 0; ++tries) {
    if (tries < 16) {
      sched_yield();
      continue;
    }
    const uint64_t now = now_ns();
    if (since == 0) {
      since = now;
    } else if (now - since > LOCK_STEAL_NS) {
      __atomic_thread_fence(__ATOMIC_ACQUIRE);
      return;
    }
    sleep_until_ns(now + LOCK_POLL_NS);
  }
}

static void unlock_line(struct PelcorLineState *line) {
  __atomic_store_n(&line->lock, 0u, __ATOMIC_RELEASE);
}

/* Takes the lock with room in the log for one more entry, waiting for the
 * device to take some while it is full. Returns with the lock held: 1 with
 * room, 0 when the device took none for LOG_WAIT_NS (the entry is then
 * dropped, and the rest of the change still made). */
static int lock_with_room(struct PelcorLineState *line) {
  uint64_t give_up = 0;
  for (;;) {
    lock_line(line);
    const uint32_t head = __atomic_load_n(&line->log_head, __ATOMIC_RELAXED);
    const uint32_t tail = __atomic_load_n(&line->log_tail, __ATOMIC_ACQUIRE);
    if (head - tail < PELCOR_LINE_LOG) return 1;
    const uint64_t now = now_ns();
    if (give_up == 0) {
      give_up = now + LOG_WAIT_NS;
    } else if (now >= give_up) {
      return 0;
    }
    unlock_line(line);
    sleep_until_ns(now + LOG_POLL_NS);
  }
}

/* Adds an entry to the log, under the lock. Times never go back along the
 * log (two threads' writes may reach the lock in the other order than they
 * read the clock). Returns the entry's time. */
static uint64_t append_locked(struct PelcorLineState *line,
                              struct PelcorLineEntry entry) {
  const uint32_t head = __atomic_load_n(&line->log_head, __ATOMIC_RELAXED);
  if (head != 0) {
    const uint64_t last = line->log[(head - 1) % PELCOR_LINE_LOG].at_ns;
    if (entry.at_ns < last) entry.at_ns = last;
  }
  line->log[head % PELCOR_LINE_LOG] = entry;
  __atomic_store_n(&line->log_head, head + 1, __ATOMIC_RELEASE);
  return entry.at_ns;
}

/* The device's socket, created once; made again if the process closed the
 * descriptor (some programs close every descriptor they do not know), so
 * that a wake never goes out on a descriptor that is no longer ours. */
static pthread_mutex_t wake_mutex = PTHREAD_MUTEX_INITIALIZER;
static int wake_socket = -1; /* under wake_mutex */
static uint64_t wake_socket_ino;

/* Sends one byte to `address` on the wake socket. */
static void send_wake(const struct sockaddr_un *address, socklen_t length) {
  pthread_mutex_lock(&wake_mutex);
  struct stat st;
  if (wake_socket < 0 || fstat(wake_socket, &st) != 0 ||
      !S_ISSOCK(st.st_mode) || (uint64_t)st.st_ino != wake_socket_ino) {
    /* Never made, or the number now names something else: not ours to
     * close. */
    wake_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (wake_socket >= 0 && fstat(wake_socket, &st) == 0) {
      wake_socket_ino = (uint64_t)st.st_ino;
    }
  }
  if (wake_socket >= 0) {
    const char byte = 1;
    sendto(wake_socket, &byte, 1, MSG_NOSIGNAL,
           (const struct sockaddr *)address, length);
  }
  pthread_mutex_unlock(&wake_mutex);
}

/* Wakes the device with one byte to its socket; a device that is not
 * listening misses nothing, as it reads the log when it wakes. */
static void wake(struct PelcorLineState *line) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const size_t length = strnlen(line->wake_path, sizeof address.sun_path - 1);
  if (length == 0) return;
  memcpy(address.sun_path, line->wake_path, length);
  send_wake(&address,
            (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length + 1));
}

/* The line's speed as the kernel keeps it, from termios2 (rates without a
 * B constant too), or else from the B constant in termios (qemu's user
 * emulation, which runs 32-bit hosts on kernels without 32-bit support,
 * knows no TCGETS2); 0 when it cannot be read. */
static uint32_t read_speed(int fd) {
  struct termios2 t2;
  if (syscall(SYS_ioctl, fd, TCGETS2, &t2) == 0) return t2.c_ospeed;
  static const uint32_t speeds[] = {
      0,       50,      75,      110,     134,     150,     200,     300,
      600,     1200,    1800,    2400,    4800,    9600,    19200,   38400,
      0,       57600,   115200,  230400,  460800,  500000,  576000,  921600,
      1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
  struct termios t;
  if (syscall(SYS_ioctl, fd, TCGETS, &t) != 0) return 0;
  const tcflag_t baud = t.c_cflag & CBAUD;
  return speeds[(baud & 15u) | ((baud & CBAUDEX) ? 16u : 0u)];
}

/* The PC side's speed, read from the terminal the first time it is
 * needed (a process that never sets it runs at the terminal's). */
static uint32_t host_speed(struct PelcorLineState *line, int fd) {
  uint32_t speed = __atomic_load_n(&line->host_speed, __ATOMIC_ACQUIRE);
  if (speed != 0) return speed;
  speed = read_speed(fd);
  uint32_t unknown = 0;
  if (speed != 0 &&
      !__atomic_compare_exchange_n(&line->host_speed, &unknown, speed, 0,
                                   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    speed = unknown; /* another writer got there first */
  }
  return speed;
}

/* Waits until the bytes written so far have left the wire, as a real
 * port's drain does, for at most DRAIN_WAIT_NS. */
static void wait_for_wire(struct PelcorLineState *line) {
  const uint64_t give_up = now_ns() + DRAIN_WAIT_NS;
  for (;;) {
    const uint64_t clear =
        __atomic_load_n(&line->wire_clear_ns, __ATOMIC_ACQUIRE);
    const uint64_t now = now_ns();
    if (now >= clear || now >= give_up) return;
    sleep_until_ns(clear < give_up ? clear : give_up);
  }
}

/* ---- What the library does for a line --------------------------------- */

/* A write() that put `bytes` on the line, made at `at`: the bytes follow
 * those still on the wire at the PC side's speed. */
static void note_write(struct PelcorLineState *line, int fd, uint64_t at,
                       uint64_t bytes) {
  const uint32_t speed = host_speed(line, fd);
  /* A tty write moves at most INT_MAX bytes (the kernel's limit on one
   * read or write), so the product below cannot overflow at any speed the
   * kernel accepts above 2 bit/s. */
  const uint64_t on_wire = bytes * byte_ns(speed);
  const int room = lock_with_room(line);
  if (room) {
    const struct PelcorLineEntry entry = {.at_ns = at,
                                          .kind = PELCOR_LINE_WRITE,
                                          .bytes = (uint32_t)bytes,
                                          .speed = speed};
    at = append_locked(line, entry);
  }
  const uint64_t clear =
      __atomic_load_n(&line->wire_clear_ns, __ATOMIC_RELAXED);
  __atomic_store_n(&line->wire_clear_ns, (clear > at ? clear : at) + on_wire,
                   __ATOMIC_RELEASE);
  unlock_line(line);
  wake(line);
}

/* A change of the PC side's settings: its speed (`speed`, 0 keeps the one
 * known) and, with `lines_request`, its modem lines. */
static void note_settings(struct PelcorLineState *line, uint32_t speed,
                          unsigned long lines_request, uint32_t lines_arg) {
  const int room = lock_with_room(line);
  if (speed != 0) __atomic_store_n(&line->host_speed, speed, __ATOMIC_RELEASE);
  uint32_t lines = __atomic_load_n(&line->host_lines, __ATOMIC_RELAXED);
  const uint32_t bits = lines_arg & HOST_LINES;
  switch (lines_request) {
    case TIOCMSET:
      lines = bits;
      break;
    case TIOCMBIS:
      lines |= bits;
      break;
    case TIOCMBIC:
      lines &= ~bits;
      break;
    default:
      break;
  }
  __atomic_store_n(&line->host_lines, lines, __ATOMIC_RELEASE);
  if (room) {
    const struct PelcorLineEntry entry = {
        .at_ns = now_ns(),
        .kind = PELCOR_LINE_SETTINGS,
        .speed = __atomic_load_n(&line->host_speed, __ATOMIC_RELAXED),
        .lines = lines};
    append_locked(line, entry);
  }
  unlock_line(line);
  wake(line);
}

/* The bytes still on the simulated wire. */
static int bytes_on_wire(struct PelcorLineState *line, int fd) {
  const uint64_t clear =
      __atomic_load_n(&line->wire_clear_ns, __ATOMIC_ACQUIRE);
  const uint64_t now = now_ns();
  const uint64_t per_byte = byte_ns(host_speed(line, fd));
  if (clear <= now || per_byte == 0) return 0;
  const uint64_t bytes = (clear - now + per_byte - 1) / per_byte;
  return bytes > INT_MAX ? INT_MAX : (int)bytes;
}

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
    *(int *)arg = (int)(__atomic_load_n(&line->device_lines, __ATOMIC_ACQUIRE) |
                        __atomic_load_n(&line->host_lines, __ATOMIC_ACQUIRE));
  } else if (request == TIOCOUTQ) {
    *(int *)arg = bytes_on_wire(line, fd);
    errno = saved;
  } else {
    /* TIOCMSET, TIOCMBIS, TIOCMBIC: a plain pty refuses them. */
    const uint32_t bits = (uint32_t) * (const int *)arg;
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
  if (lock_with_room(line)) {
    const struct PelcorLineEntry entry = {.at_ns = now_ns(),
                                          .kind = PELCOR_LINE_CLOSED};
    append_locked(line, entry);
  }
  unlock_line(line);
  wake(line);
  leave();
  return call_close(fd);
}
