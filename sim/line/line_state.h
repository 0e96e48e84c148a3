/*
 * The state of one simulated serial line, shared between the simulated
 * device (sim/pty_device, through line_file.h) and the preloaded line
 * library (host_preload.c) in every process that has the line's
 * pseudo-terminal slave open: a small file that both map. The device
 * creates and fills it, and holds a lock on it (flock) for as long as it
 * runs; the library finds it through the environment variable
 * PELCOR_SIM_LINES (a colon-separated list of such files, or of folders of
 * them: listed_lines.c) and acts only for a descriptor whose device number
 * is slave_rdev, and only while the file is locked. A device
 * that was killed leaves its file behind unlocked: the terminal's number may
 * by then be another terminal's, so that file must never be used.
 *
 * The host's side keeps a log of what the device must know in order: each
 * write() to the slave (when, how many bytes, at which speed) and each change
 * of the PC side's speed or modem lines. The device reads the bytes from the
 * master at once, but takes each in when its last bit would arrive, from
 * this log, and wakes on a datagram to wake_path after each entry.
 *
 * Times are CLOCK_MONOTONIC nanoseconds. Fields that change are accessed
 * with 32- and 64-bit atomics, so that 32-bit processes (Wine's 32-bit hosts)
 * and the 64-bit device share one layout. Plain C, for both sides.
 */
#ifndef PELCOR_SIM_LINE_STATE_H
#define PELCOR_SIM_LINE_STATE_H

#include <stdint.h>

#define PELCOR_LINE_MAGIC 0x4C50434Cu
#define PELCOR_LINE_VERSION 2u
#define PELCOR_LINE_ENV "PELCOR_SIM_LINES"
/* A device's state file in a listed folder ends in this; its wake socket
 * has the same name with ".wake". */
#define PELCOR_LINE_SUFFIX ".line"
/* Entries the log holds; a writer that finds it full waits for the device. */
#define PELCOR_LINE_LOG 256u

/* Modem-line bits, with the values of Linux's TIOCM_* constants. */
#define PELCOR_LINE_DTR 0x002u
#define PELCOR_LINE_RTS 0x004u
#define PELCOR_LINE_CTS 0x020u
#define PELCOR_LINE_CAR 0x040u
#define PELCOR_LINE_RNG 0x080u
#define PELCOR_LINE_DSR 0x100u

enum PelcorLineEvent {
  PELCOR_LINE_WRITE = 1,    /* `bytes` bytes written at `speed` */
  PELCOR_LINE_SETTINGS = 2, /* the PC side now runs at `speed`, with `lines` */
  PELCOR_LINE_CLOSED = 3,   /* the host closed its descriptor of the line */
};

struct PelcorLineEntry {
  uint64_t at_ns;
  uint32_t kind; /* enum PelcorLineEvent */
  uint32_t bytes;
  uint32_t speed; /* bits per second */
  uint32_t lines; /* PELCOR_LINE_DTR | PELCOR_LINE_RTS, for SETTINGS */
};

struct PelcorLineState {
  uint32_t magic; /* PELCOR_LINE_MAGIC once the device has filled it in */
  uint32_t version;
  uint64_t slave_rdev;
  char wake_path[108]; /* the device's AF_UNIX datagram socket */
  uint32_t device_pid; /* the device's process, for messages */

  /* The host's side, written by the line library under the lock. */
  uint32_t lock;          /* 0 free, 1 taken: a spin lock across processes */
  uint32_t host_speed;    /* the PC side's speed now; 0 not yet known */
  uint32_t host_lines;    /* DTR and RTS as the host set them */
  uint32_t log_head;      /* entries written; the next goes at head % LOG */
  uint64_t wire_clear_ns; /* when the last byte written leaves the wire */
  struct PelcorLineEntry log[PELCOR_LINE_LOG];

  /* The device's side. */
  uint32_t log_tail;     /* entries the device has taken */
  uint32_t device_lines; /* CTS (the compare output), DSR, CAR, RNG */
};

#endif
