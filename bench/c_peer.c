/* The hand-written C peer of the benchmark: each export's exchange done the
 * way an instrument engineer writes it by hand, over termios and poll() with
 * millisecond timeouts, on the same terminal and device as the library.
 *
 *   pelcor_c_peer --path TTY --kind answering|silent --samples N --warmup N
 *
 * Run by pelcor_bench, once per kind of device; it prints one line per timed
 * call, "sample NAME WALL_NS CPU_NS", and "wrong NAME TEXT" for a result
 * that the device kind rules out. The cases, their arguments and their order
 * follow bench/cases.h.
 *
 * The exchanges, with the library's timeouts:
 *   - checked exchange: flush the input, read until the line has been quiet
 *     for 12 ms, write the command byte, read the reply within 10 ms + 2 ms
 *     a byte (12 ms for one, 18 ms for four);
 *   - acknowledged send: write the frame, read one byte within 12 ms;
 *   - plain send: write the frame.
 * A window is one poll() for the milliseconds left of it, as whole
 * milliseconds; a reply that comes whole ends it at once.
 */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define HOME_SPEED 9600
#define SETUP_BYTE 0x5A
#define QUIET_MS 12
#define DRAIN_LIMIT_MS 250 /* a line that never falls quiet */

static int port = -1;

static int64_t now_ns(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int elapsed_ms(int64_t start_ns) {
  return (int)((now_ns(CLOCK_MONOTONIC) - start_ns) / 1000000);
}

static speed_t speed_constant(int bits_per_second) {
  switch (bits_per_second) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      return B9600;
  }
}

static int speed_code(int bits_per_second) {
  switch (bits_per_second) {
    case 115200:
      return 0x00;
    case 57600:
      return 0x01;
    case 38400:
      return 0x10;
    case 19200:
      return 0x11;
    case 4800:
      return 0x13;
    case 2400:
      return 0x14;
    case 1200:
      return 0x15;
    default:
      return 0x12; /* 9600 */
  }
}

static int set_speed(int bits_per_second) {
  struct termios t;
  if (tcgetattr(port, &t) != 0) return 1;
  cfsetispeed(&t, speed_constant(bits_per_second));
  cfsetospeed(&t, speed_constant(bits_per_second));
  return tcsetattr(port, TCSANOW, &t) != 0;
}

static int port_close(void) {
  ioctl(port, TIOCNXCL);
  close(port);
  port = -1;
  return 0;
}

/* 9600 8N1, raw, no flow control, DTR and RTS off; reads never block in the
 * driver (VMIN = VTIME = 0): poll() does the waiting. */
static int port_open(const char *path) {
  struct termios t;
  int lines = TIOCM_DTR | TIOCM_RTS;
  port = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (port < 0) return 1;
  if (flock(port, LOCK_EX | LOCK_NB) != 0 || tcgetattr(port, &t) != 0) {
    close(port);
    port = -1;
    return 1;
  }
  ioctl(port, TIOCEXCL);
  cfmakeraw(&t);
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~(IXON | IXOFF);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed_constant(HOME_SPEED));
  cfsetospeed(&t, speed_constant(HOME_SPEED));
  if (tcsetattr(port, TCSANOW, &t) != 0) {
    port_close();
    return 1;
  }
  ioctl(port, TIOCMBIC, &lines); /* a pseudo-terminal has no modem lines */
  return 0;
}

/* Writes the frame, waiting for room at most 10 ms + 2 ms a byte. */
static void send_frame(const uint8_t *frame, int n) {
  const int64_t start = now_ns(CLOCK_MONOTONIC);
  int done = 0;
  while (done < n) {
    struct pollfd p = {port, POLLOUT, 0};
    int left;
    ssize_t w = write(port, frame + done, (size_t)(n - done));
    if (w > 0) {
      done += (int)w;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) return;
    left = 10 + 2 * n - elapsed_ms(start);
    if (left <= 0) return;
    poll(&p, 1, left);
  }
}

/* Reads up to n bytes within window_ms; gives how many came. */
static int read_reply(uint8_t *reply, int n, int window_ms) {
  const int64_t start = now_ns(CLOCK_MONOTONIC);
  int got = 0;
  while (got < n) {
    struct pollfd p = {port, POLLIN, 0};
    int left = window_ms - elapsed_ms(start);
    int ready;
    ssize_t r;
    if (left <= 0) break;
    ready = poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    r = read(port, reply + got, (size_t)(n - got));
    if (r > 0) {
      got += (int)r;
    } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    } else {
      break;
    }
  }
  return got;
}

/* Throws stale input away: flush, then read until the line has been quiet
 * for 12 ms. */
static void drain(void) {
  const int64_t start = now_ns(CLOCK_MONOTONIC);
  uint8_t junk[64];
  tcflush(port, TCIFLUSH);
  for (;;) {
    struct pollfd p = {port, POLLIN, 0};
    int ready = poll(&p, 1, QUIET_MS);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (read(port, junk, sizeof junk) <= 0) break;
    if (elapsed_ms(start) >= DRAIN_LIMIT_MS) break;
  }
}

/* The three exchanges. */
static int checked(uint8_t command, uint8_t *reply, int reply_length) {
  drain();
  send_frame(&command, 1);
  return read_reply(reply, reply_length, 10 + 2 * reply_length);
}

static void acknowledged(const uint8_t *frame, int n) {
  uint8_t ack;
  send_frame(frame, n);
  read_reply(&ack, 1, 12);
}

static void plain(const uint8_t *frame, int n) { send_frame(frame, n); }

/* The frames' values, sample by sample, as bench/cases.h gives them. */
static int32_t setup_value(int i) { return 0x10000 + i; }
static int multiplier(int i) {
  static const int cycle[] = {1, 2, 4};
  return cycle[i % 3];
}
static int speed(int i) { return i % 2 == 0 ? 19200 : 9600; }

/* Bits 0-23 of a value into a load of the device's register: start load,
 * then three data frames, least significant byte first. */
static void put_load(uint8_t *frame, int32_t value) {
  frame[0] = 0x66;
  frame[1] = 0x01;
  frame[2] = 0x44;
  frame[3] = (uint8_t)(value & 0xFF);
  frame[4] = 0x44;
  frame[5] = (uint8_t)((value >> 8) & 0xFF);
  frame[6] = 0x44;
  frame[7] = (uint8_t)((value >> 16) & 0xFF);
}

/* One function per export, with its result. read_position gives the number
 * of count bytes that came, which is what its kind of device settles. */
static int read_position(int i) {
  uint8_t count[4];
  (void)i;
  return checked(0x01, count, 4);
}

static int reset_counter(int i) {
  static const uint8_t frame[] = {0x66, 0x04};
  (void)i;
  plain(frame, 2);
  return 0;
}

static int initialize(int i) {
  const int32_t value = setup_value(i);
  uint8_t frame[6];
  frame[0] = 0x22;
  frame[1] = SETUP_BYTE;
  frame[2] = (uint8_t)(value & 0xFF);
  frame[3] = (uint8_t)((value >> 8) & 0xFF);
  frame[4] = (uint8_t)((value >> 16) & 0xFF);
  frame[5] = (uint8_t)((value >> 24) & 0xFF);
  acknowledged(frame, 6);
  return 0;
}

static int set_multiplier(int i) {
  uint8_t frame[2] = {0x66, 0xC1};
  switch (multiplier(i)) {
    case 2:
      frame[1] = 0xC2;
      break;
    case 4:
      frame[1] = 0xC3;
      break;
  }
  acknowledged(frame, 2);
  return 0;
}

static int set_position(int i) {
  uint8_t frame[12];
  frame[0] = 0x66;
  frame[1] = 0x04;
  put_load(frame + 2, 1000 + i);
  frame[10] = 0x66;
  frame[11] = 0x08;
  plain(frame, 12);
  return 0;
}

static int ping(int i) {
  uint8_t reply = 0;
  (void)i;
  return checked(0x41, &reply, 1) == 1 && reply == 0x34;
}

static int set_compare(int i) {
  uint8_t frame[8];
  put_load(frame, 2000 + i);
  plain(frame, 8);
  return 0;
}

static int passed_compare(int i) {
  int lines = 0;
  (void)i;
  if (ioctl(port, TIOCMGET, &lines) != 0) return errno;
  return (lines & TIOCM_CTS) != 0;
}

static int enable_index(int i) {
  uint8_t reply = 0;
  (void)i;
  return !(checked(0x88, &reply, 1) == 1 && reply == 0x45);
}

static int disable_index(int i) {
  uint8_t reply = 0;
  (void)i;
  return !(checked(0x99, &reply, 1) == 1 && reply == 0x44);
}

static const char *path;

static int init_comm(int i) {
  (void)i;
  return port_open(path);
}

static int close_comm(int i) {
  (void)i;
  return port_close();
}

static int change_local_baud_rate(int i) { return set_speed(speed(i)); }

static void change_baud_to(int bits_per_second) {
  const uint8_t frame[2] = {0x77, (uint8_t)speed_code(bits_per_second)};
  acknowledged(frame, 2);
  set_speed(bits_per_second);
}

static int change_baud(int i) {
  change_baud_to(speed(i));
  return 0;
}

/* The cases in the benchmark's order, with the result each gives on an
 * answering and on a silent device where the kind settles it. */
struct peer_case {
  const char *name;
  int (*call)(int i);
  int settled;
  int answering;
  int silent;
};

static const struct peer_case cases[] = {
    {"ReadPosition", read_position, 1, 4, 0},
    {"ResetCounter", reset_counter, 1, 0, 0},
    {"Initialize", initialize, 1, 0, 0},
    {"SetMultiplier", set_multiplier, 1, 0, 0},
    {"SetPosition", set_position, 1, 0, 0},
    {"Ping", ping, 1, 1, 0},
    {"SetCompare", set_compare, 1, 0, 0},
    {"PassedCompare", passed_compare, 0, 0, 0},
    {"EnableIndex", enable_index, 1, 0, 1},
    {"DisableIndex", disable_index, 1, 0, 1},
    {"InitComm", init_comm, 1, 0, 0},
    {"CloseComm", close_comm, 1, 0, 0},
    {"ChangeLocalBaudRate", change_local_baud_rate, 1, 0, 0},
    {"ChangeBaud", change_baud, 1, 0, 0},
};
#define CASE_COUNT (sizeof cases / sizeof cases[0])

int main(int argc, char **argv) {
  const char *kind = "";
  int samples = 40, warmup = 3, answering, a;
  size_t c, taken = 0;
  int64_t *wall, *cpu;
  for (a = 1; a + 1 < argc; a += 2) {
    if (!strcmp(argv[a], "--path")) path = argv[a + 1];
    if (!strcmp(argv[a], "--kind")) kind = argv[a + 1];
    if (!strcmp(argv[a], "--samples")) samples = atoi(argv[a + 1]);
    if (!strcmp(argv[a], "--warmup")) warmup = atoi(argv[a + 1]);
  }
  if (path == NULL || (strcmp(kind, "answering") && strcmp(kind, "silent")) ||
      samples < 1 || warmup < 0) {
    fprintf(stderr,
            "usage: %s --path TTY --kind answering|silent --samples N "
            "--warmup N\n",
            argv[0]);
    return 2;
  }
  answering = !strcmp(kind, "answering");
  wall = malloc(CASE_COUNT * (size_t)samples * sizeof *wall);
  cpu = malloc(CASE_COUNT * (size_t)samples * sizeof *cpu);
  if (wall == NULL || cpu == NULL) return 1;

  if (port_open(path) != 0) {
    printf("skip cannot open %s: %s\n", path, strerror(errno));
    return 0;
  }
  for (c = 0; c < CASE_COUNT; ++c) {
    const struct peer_case *k = &cases[c];
    int i;
    for (i = 0; i < warmup + samples; ++i) {
      int64_t c0, t0, t1, c1;
      int got, want = answering ? k->answering : k->silent;
      /* Untimed: the port is closed before each open, open before each
       * close. */
      if (k->call == init_comm) port_close();
      if (k->call == close_comm && i > 0) port_open(path);
      c0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
      t0 = now_ns(CLOCK_MONOTONIC);
      got = k->call(i);
      t1 = now_ns(CLOCK_MONOTONIC);
      c1 = now_ns(CLOCK_THREAD_CPUTIME_ID);
      if (i >= warmup) {
        wall[taken] = t1 - t0;
        cpu[taken] = c1 - c0;
        ++taken;
      }
      if (k->settled && got != want) {
        printf("wrong %s gave %d, expected %d\n", k->name, got, want);
      }
    }
    /* Leave the port open, and both ends at the opening speed. */
    if (k->call == close_comm) port_open(path);
    if (k->call == change_local_baud_rate) set_speed(HOME_SPEED);
    if (k->call == change_baud) change_baud_to(HOME_SPEED);
  }
  port_close();
  printf("clock CLOCK_THREAD_CPUTIME_ID of the calling thread\n");
  for (c = 0; c < taken; ++c) {
    printf("sample %s %lld %lld\n", cases[c / (size_t)samples].name,
           (long long)wall[c], (long long)cpu[c]);
  }
  free(wall);
  free(cpu);
  return 0;
}
