/*
 * The preloaded library's own calls between its files: the interposed calls
 * (host_preload.c) find the line behind a descriptor (listed_lines.c) and
 * act on its shared state (host_line.c). Internal to the library: nothing
 * here is exported from it.
 */
#ifndef PELCOR_SIM_LINE_HOST_LINE_H
#define PELCOR_SIM_LINE_HOST_LINE_H

#include <stdint.h>

#include "line_state.h"

#pragma GCC visibility push(hidden)

/* ---- listed_lines.c ---- */

/* The simulated line behind `fd`, or NULL for any other descriptor (and
 * whenever PELCOR_SIM_LINES lists none). */
struct PelcorLineState *line_of(int fd);

/* ---- host_line.c ---- */

/* CLOCK_MONOTONIC in nanoseconds: the log's times. */
uint64_t now_ns(void);

/* The terminal's speed as the kernel keeps it; 0 when it cannot be read. */
uint32_t read_speed(int fd);
/* The PC side's speed, read from the terminal the first time it is needed. */
uint32_t host_speed(struct PelcorLineState *line, int fd);
/* What TIOCMGET gives: the device's modem lines with the host's DTR and
 * RTS. */
uint32_t modem_lines(struct PelcorLineState *line);

/* Waits until the bytes written so far have left the wire, within a bound. */
void wait_for_wire(struct PelcorLineState *line);
/* The bytes still on the wire, for TIOCOUTQ. */
int bytes_on_wire(struct PelcorLineState *line, int fd);

/* Log entries, each followed by a wake of the device: `bytes` written at
 * `at`; a change of speed (`speed`, 0 keeps the one known) or, with
 * `lines_request` (TIOCMSET, TIOCMBIS, TIOCMBIC), of DTR and RTS; the host
 * closing the line. */
void note_write(struct PelcorLineState *line, int fd, uint64_t at,
                uint64_t bytes);
void note_settings(struct PelcorLineState *line, uint32_t speed,
                   unsigned long lines_request, uint32_t lines_arg);
void note_closed(struct PelcorLineState *line);

#pragma GCC visibility pop

#endif
