/*
 * first_steps.c - a first program with the Pelcor library: open COM1 (or
 * the port number given), ping the device, read the count, preset it to
 * 1000, read it back, load a compare value of 1500, ask whether the compare
 * output changed, and close. Each call's result is printed with what it
 * means: the senses differ from function to function (see pelcor.h).
 *
 * Build and run: see examples/README.md.
 */
#include <stdio.h>
#include <stdlib.h>

#include "pelcor.h"

int main(int argc, char **argv) {
  /* Every argument and result is a 32-bit integer: an int on Windows and
   * Linux alike. */
  int port = argc > 1 ? atoi(argv[1]) : 1;
  int result;

  if (port < 1 || port > 4) {
    fprintf(stderr, "usage: %s [PORT]  (1 to 4 for COM1 to COM4)\n", argv[0]);
    return 2;
  }

  result = InitComm(port);
  if (result != 0) {
    printf("InitComm(%d) = %d: COM%d %s\n", port, result, port,
           result == 8 ? "opened but would not take its settings"
                       : "would not open: it is missing, in use, or not a "
                         "serial port");
    if (result == 8) CloseComm(port); /* the port stays open after 8 */
    return 1;
  }
  printf("InitComm(%d) = 0: COM%d is open, at 9600 bit/s\n", port, port);

  result = Ping(port);
  if (result != 1) {
    printf(
        "Ping(%d) = %d: no answer; check the cable, the power, and that "
        "the device runs at 9600 bit/s\n",
        port, result);
    CloseComm(port);
    return 1;
  }
  printf("Ping(%d) = 1: the device answered\n", port);

  /* ReadPosition has no failure value: the count is the result. */
  result = ReadPosition(port);
  printf("ReadPosition(%d) = %d: the count\n", port, result);

  /* No reply is read after a preset or a compare value: 0 means sent. */
  result = SetPosition(port, 1000);
  printf("SetPosition(%d, 1000) = %d: %s\n", port, result,
         result == 0 ? "the count is preset to 1000 (and so is the compare "
                       "value)"
                     : "refused: the port is not open");

  result = ReadPosition(port);
  printf("ReadPosition(%d) = %d: %s\n", port, result,
         result == 1000 ? "the count, as preset"
                        : "the count, not the 1000 preset: the device moved "
                          "or did not answer in time");

  result = SetCompare(port, 1500);
  printf("SetCompare(%d, 1500) = %d: %s\n", port, result,
         result == 0 ? "the compare value is 1500"
                     : "refused: the port is not open");

  /* 1 or 0, or the system's error code when CTS cannot be read. The first
   * call on a port compares with off, so there 1 means on. */
  result = PassedCompare(port);
  if (result == 0 || result == 1) {
    printf(
        "PassedCompare(%d) = %d: the compare output (CTS) %s since the "
        "last call (the first call compares with off)\n",
        port, result, result ? "changed" : "has not changed");
  } else {
    printf(
        "PassedCompare(%d) = %d: the port's modem lines could not be "
        "read (system error %d)\n",
        port, result, result);
    if (result == 25) /* ENOTTY, on Linux */
      printf(
          "  25 is ENOTTY: the port has no modem lines, as a "
          "pseudo-terminal has none. On `pelcor sim`'s, CTS comes with its "
          "simulated line: run this program as `pelcor sim -- %s`, or paste "
          "both export lines that the sim prints\n",
          argv[0]);
  }

  result = CloseComm(port);
  printf("CloseComm(%d) = %d: COM%d is closed\n", port, result, port);
  return 0;
}
