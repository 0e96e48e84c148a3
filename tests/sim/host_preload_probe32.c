/*
 * A 32-bit host of a simulated line, run by the line library's tests under
 * the 32-bit library (pelcor_host_preload_tests): prints the shared layout as
 * this build sees it, opens the terminal named on the command line, prints
 * the modem lines it reads, raises DTR and writes three bytes.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "sim/line/line_state.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SLAVE_PATH\n", argv[0]);
    return 2;
  }
  printf("layout %zu %zu %zu %zu %zu %zu %zu %zu\n", sizeof(void *),
         sizeof(struct PelcorLineEntry),
         offsetof(struct PelcorLineState, slave_rdev),
         offsetof(struct PelcorLineState, wire_clear_ns),
         offsetof(struct PelcorLineState, log),
         offsetof(struct PelcorLineState, log_tail),
         offsetof(struct PelcorLineState, device_lines),
         sizeof(struct PelcorLineState));
  const int fd = open(argv[1], O_RDWR | O_NOCTTY);
  if (fd < 0) {
    perror("open");
    return 1;
  }
  int lines = 0;
  const int got = ioctl(fd, TIOCMGET, &lines);
  printf("lines %d %d\n", got, lines);
  int dtr = TIOCM_DTR;
  printf("dtr %d\n", ioctl(fd, TIOCMBIS, &dtr));
  printf("wrote %d\n", (int)write(fd, "abc", 3));
  close(fd);
  return 0;
}
