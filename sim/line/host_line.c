/*
 * The host's side of a simulated line's shared state (line_state.h), for the
 * preloaded library (host_preload.c): what the host does on a line that
 * listed_lines.c found. Writes, settings and closes go into the line's log
 * under its lock, shared by every process and thread of the host; each write
 * keeps the wire busy for its bytes' time, which drains wait out and
 * TIOCOUTQ counts; a datagram wakes the device after each entry.
 *
 * The library calls in here only from inside itself (host_preload.c's
 * enter()), so the C library calls made here pass straight through it.
 * Plain C, built for 64- and 32-bit processes alike.
 */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64

#include "host_line.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "line_speeds.h"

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

#define HOST_LINES (PELCOR_LINE_DTR | PELCOR_LINE_RTS)

/* ---- Time --------------------------------------------------------------- */

uint64_t now_ns(void) {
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

/* The time one byte takes on the wire (line_speeds.h), as the device counts
 * it. 0 at speed 0 (the line is hung up, or its speed is not known). */
static uint64_t byte_ns(uint32_t speed) {
  return (uint64_t)pelcor_sim_byte_ns(speed);
}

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
uint32_t read_speed(int fd) {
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
uint32_t host_speed(struct PelcorLineState *line, int fd) {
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
void wait_for_wire(struct PelcorLineState *line) {
  const uint64_t give_up = now_ns() + DRAIN_WAIT_NS;
  for (;;) {
    const uint64_t clear =
        __atomic_load_n(&line->wire_clear_ns, __ATOMIC_ACQUIRE);
    const uint64_t now = now_ns();
    if (now >= clear || now >= give_up) return;
    sleep_until_ns(clear < give_up ? clear : give_up);
  }
}

/* ---- What the host does on a line ---------------------------------------- */

/* A write() that put `bytes` on the line, made at `at`: the bytes follow
 * those still on the wire at the PC side's speed. */
void note_write(struct PelcorLineState *line, int fd, uint64_t at,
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
void note_settings(struct PelcorLineState *line, uint32_t speed,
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
int bytes_on_wire(struct PelcorLineState *line, int fd) {
  const uint64_t clear =
      __atomic_load_n(&line->wire_clear_ns, __ATOMIC_ACQUIRE);
  const uint64_t now = now_ns();
  const uint64_t per_byte = byte_ns(host_speed(line, fd));
  if (clear <= now || per_byte == 0) return 0;
  const uint64_t bytes = (clear - now + per_byte - 1) / per_byte;
  return bytes > INT_MAX ? INT_MAX : (int)bytes;
}

/* The host let go of the line (close()): the device then takes bytes that
 * nobody logs (the next host may not preload the library) as they come. */
void note_closed(struct PelcorLineState *line) {
  if (lock_with_room(line)) {
    const struct PelcorLineEntry entry = {.at_ns = now_ns(),
                                          .kind = PELCOR_LINE_CLOSED};
    append_locked(line, entry);
  }
  unlock_line(line);
  wake(line);
}

/* The modem lines as TIOCMGET gives them: the device's with the host's DTR
 * and RTS. */
uint32_t modem_lines(struct PelcorLineState *line) {
  return __atomic_load_n(&line->device_lines, __ATOMIC_ACQUIRE) |
         __atomic_load_n(&line->host_lines, __ATOMIC_ACQUIRE);
}
