// The system calls under the POSIX serial backend, made to fail or answer
// on cue for one descriptor, for the faults that a pseudo-terminal never
// shows: a driver that fails with EIO, a UART's modem-control lines and
// low-latency flag, a driver that rounds a speed, a read that comes back
// empty-handed, a sleep that a signal cuts short.
//
// Only the binary linked with syscall_seam.cmake's wrap options sees this:
// the backend's calls of ioctl, read, write, poll, ppoll, tcflush, close,
// nanosleep and timerfd_settime go through here first. A call on another
// descriptor, or with no cue left, goes straight to the system.
#ifndef PELCOR_TESTS_PTY_SYSCALL_SEAM_H
#define PELCOR_TESTS_PTY_SYSCALL_SEAM_H

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelcor::test::seam {

enum class Call { kIoctl, kRead, kWrite, kPoll, kTcflush, kClose };

// The descriptor the cues and fakes apply to; kAnyDescriptor while a port
// is being opened and its number is not known yet.
constexpr int kAnyDescriptor = -1;
void Watch(int fd);

// Back to the plain system: no cues, no fakes, nothing recorded.
void Reset();

// The call after `skip` more of the same (for ioctl: with `request`) fails
// with `error`, doing nothing.
void FailCall(Call call, int error, unsigned long request = 0, int skip = 0);
// The next wait reports `revents` on the descriptor at once.
void PollReports(short revents);
// The next read takes at most `most` bytes; 0 makes it return 0. The next
// write sends at most `most` bytes.
void ReadAtMost(std::size_t most);
void WriteAtMost(std::size_t most);

// A UART's modem-control lines (TIOCM_* bits): TIOCMGET, TIOCMBIS and
// TIOCMBIC work on these in place of the terminal's.
void FakeModemLines(int lines);
int ModemLines();
// TIOCOUTQ answers `bytes`.
void FakeOutQueue(int bytes);
// A serial driver's flags for TIOCGSERIAL; the flags TIOCSSERIAL was given
// last, or -1 when it was not called.
void FakeSerialFlags(int flags);
int SerialFlagsSet();
// A driver that, asked for speed `asked`, makes `made` of it.
void DriverRounds(std::uint32_t asked, std::uint32_t made);

// The queue argument of each tcflush on the descriptor, in order.
const std::vector<int>& Flushes();

// nanosleep returns at once and records what it was asked; with
// `interrupt_first`, the first call fails with EINTR with half of its time
// left.
void FakeSleeps(bool interrupt_first);
const std::vector<timespec>& Sleeps();

// Absolute times (CLOCK_MONOTONIC, ns) each timerfd_settime armed, and
// how many waits on the descriptor had a timeout of their own instead.
const std::vector<std::int64_t>& TimerArms();
int WaitsWithTimeout();

}  // namespace pelcor::test::seam

#endif
