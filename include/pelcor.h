/*
 * pelcor.h - drive a position-counter device on a serial port, COM1 to COM4.
 *
 * Every argument and result is a 32-bit integer passed by value. The first
 * argument of every function is the port number, 1 to 4 for COM1 to COM4.
 * Calls are synchronous and may come from any thread. They are served one at
 * a time, in the order they came, even on different ports: a call waits
 * while another runs (each call is bounded by its own timeouts), so frames,
 * replies and counts always stay with their own port. Two places may not
 * call at all:
 *  - a signal handler: one that interrupted a call on its thread would wait
 *    for that call to end, which never comes;
 *  - a child made by fork() in a process with other threads, before exec: a
 *    call that another thread was making at the fork holds the child's copy
 *    of the library for ever, and the ports the parent opened are the same
 *    open lines in both processes.
 *
 * The functions and their results, the one table of them (the READMEs and
 * kits point here). The sense differs from function to function. "Failure"
 * is what a call gives when the device did not answer as expected or the
 * system failed; where it is 0 the function cannot tell (the device does not
 * reply, or its reply is not checked), so ping first. "#" is the ordinal,
 * for hosts that bind by ordinal.
 *
 *   #  function             done          failure             refused (*)
 *   1  ReadPosition         the count     (none)              0
 *   2  ResetCounter         0             0                   1
 *   3  Initialize           0             0                   1
 *   4  SetMultiplier        0             0                   1, also for a
 *                                                             multiplier not
 *                                                             0, 1, 2 or 4
 *   5  SetPosition          0             0                   1
 *   6  Ping                 1             0                   0
 *   7  SetCompare           0             0                   1
 *   8  PassedCompare        1 changed,    the system's        the invalid-
 *                           0 not         error code          handle code
 *   9  EnableIndex          0             1                   1
 *   10 DisableIndex         0             1                   1
 *   11 InitComm             0             1 would not open,   1, also for a
 *                                         8 opened, but its   port open
 *                                         set-up failed       already
 *   12 CloseComm            0             0                   0
 *   13 ChangeLocalBaudRate  0             0                   1
 *   14 ChangeBaud           0             0                   1, also for a
 *                                                             speed other
 *                                                             than 1200, 2400,
 *                                                             4800, 9600,
 *                                                             19200, 38400,
 *                                                             57600, 115200
 *
 * (*) A call naming a port outside 1 to 4, or a port that InitComm has not
 * opened (or that CloseComm has closed), is refused: it touches no port,
 * sends nothing and changes nothing. A refused result is the host's sign that
 * it broke the calling order. The invalid-handle code is ERROR_INVALID_HANDLE
 * (6) on Windows and EBADF on POSIX systems.
 *
 * Arguments: SetPosition and SetCompare send the low 24 bits of the value;
 * Initialize the low 8 bits of the set-up byte and all 32 of the set-up
 * value; ChangeLocalBaudRate gives the PC side any speed. ReadPosition has
 * no failure value: bytes of a reply that did not come keep what an earlier
 * reply left. After InitComm gave 8 the port is open (close it with
 * CloseComm), and every call on it still ends within its timeouts.
 */
#ifndef PELCOR_H
#define PELCOR_H

#include <stdint.h>

/* 32-bit Windows hosts (VB6 and VBA Declare, LabVIEW's WINAPI, C#, ctypes'
 * windll) expect __stdcall; everywhere else the platform's one convention. */
#if defined(_WIN32) && !defined(_WIN64)
#define PELCOR_CALL __stdcall
#else
#define PELCOR_CALL
#endif

#if defined(__GNUC__) && !defined(_WIN32)
#define PELCOR_API __attribute__((visibility("default")))
#else
#define PELCOR_API
#endif

/*
 * The export table: ordinal, name, argument count, parameter list. This one
 * table declares the functions below; the build reads it to write the Windows
 * .def files and the shared library's symbol list, and the export checks
 * compare the built libraries with it. Each entry starts a line with its
 * ordinal, name and argument count.
 */
/* clang-format off */
#define PELCOR_EXPORT_TABLE(X)                                                 \
  X(1, ReadPosition, 1, (int32_t PortNumber))                                  \
  X(2, ResetCounter, 1, (int32_t PortNumber))                                  \
  X(3, Initialize, 3,                                                          \
    (int32_t PortNumber, int32_t SetupByte, int32_t SetupValue))               \
  X(4, SetMultiplier, 2, (int32_t PortNumber, int32_t Multiplier))             \
  X(5, SetPosition, 2, (int32_t PortNumber, int32_t Value))                    \
  X(6, Ping, 1, (int32_t PortNumber))                                          \
  X(7, SetCompare, 2, (int32_t PortNumber, int32_t Value))                     \
  X(8, PassedCompare, 1, (int32_t PortNumber))                                 \
  X(9, EnableIndex, 1, (int32_t PortNumber))                                   \
  X(10, DisableIndex, 1, (int32_t PortNumber))                                 \
  X(11, InitComm, 1, (int32_t PortNumber))                                     \
  X(12, CloseComm, 1, (int32_t PortNumber))                                    \
  X(13, ChangeLocalBaudRate, 2, (int32_t PortNumber, int32_t BaudRate))        \
  X(14, ChangeBaud, 2, (int32_t PortNumber, int32_t BaudRate))

/* clang-format on */

#ifdef __cplusplus
extern "C" {
#endif

#define PELCOR_DECLARE_EXPORT(ordinal, name, argc, params) \
  PELCOR_API int32_t PELCOR_CALL name params;
PELCOR_EXPORT_TABLE(PELCOR_DECLARE_EXPORT)
#undef PELCOR_DECLARE_EXPORT

#ifdef __cplusplus
}
#endif

#endif /* PELCOR_H */
