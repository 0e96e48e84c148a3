// The POSIX backend against a UART's driver as the system-call seam plays
// it (syscall_seam.h): modem lines named bit by bit, DTR and RTS as the
// record asks, the queues a purge flushes, the bytes still to go, the
// low-latency setting asked of a driver that has it, and a speed that the
// driver rounds.
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pty_support.h"
#include "seamed_port.h"

namespace pelcor::test {
namespace {

using seam::Call;

// Win32's values, as hosts and the library pass them.
constexpr DWORD kPurgeTxAbort = 0x0001, kPurgeRxAbort = 0x0002,
                kPurgeTxClear = 0x0004, kPurgeRxClear = 0x0008;
constexpr DWORD kCtsOn = 0x0010, kDsrOn = 0x0020, kRingOn = 0x0040,
                kRlsdOn = 0x0080;
constexpr int kLowLatency = 1 << 13;  // ASYNC_LOW_LATENCY in serial_struct

TEST_F(BackendFaults, ModemStatusNamesEachLineTheDeviceDrives) {
  struct Case {
    int lines;
    DWORD status;
  };
  const Case cases[] = {
      {0, 0},
      {TIOCM_CTS, kCtsOn},
      {TIOCM_DSR, kDsrOn},
      {TIOCM_RNG, kRingOn},
      {TIOCM_CAR, kRlsdOn},
      {TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR, 0xF0},
      {TIOCM_DTR | TIOCM_RTS, 0},  // the PC's own outputs
  };
  for (const Case& c : cases) {
    seam::FakeModemLines(c.lines);
    DWORD status = 0xDEAD;
    EXPECT_EQ(GetCommModemStatus(h_, &status), 1);
    EXPECT_EQ(status, c.status) << "lines 0x" << std::hex << c.lines;
  }
}

// The library holds DTR and RTS low; a host's record may raise them, or
// leave RTS to the flow control.
TEST_F(BackendFaults, DtrAndRtsFollowTheirControls) {
  struct Case {
    DWORD dtr, rts;
    bool dtr_on, rts_on;  // from both lines low
    bool rts_kept;        // RTS left as it was
  };
  const Case cases[] = {
      {0, 0, false, false, false}, {1, 0, true, false, false},
      {0, 1, false, true, false},  {1, 1, true, true, false},
      {0, 2, false, false, true},
  };
  for (const Case& c : cases) {
    for (int before : {0, TIOCM_DTR | TIOCM_RTS}) {
      SCOPED_TRACE(testing::Message()
                   << "DTR control " << c.dtr << ", RTS control " << c.rts
                   << ", lines before 0x" << before);
      seam::FakeModemLines(before | TIOCM_CTS);
      DCB d = LibraryDcb();
      d.fDtrControl = c.dtr;
      d.fRtsControl = c.rts;
      ASSERT_TRUE(SetCommState(h_, &d)) << std::strerror(errno);
      const int rts =
          c.rts_kept ? before & TIOCM_RTS : (c.rts_on ? TIOCM_RTS : 0);
      EXPECT_EQ(seam::ModemLines(),
                TIOCM_CTS | (c.dtr_on ? TIOCM_DTR : 0) | rts);
    }
  }
  // A line without modem control refuses the request with EINVAL or
  // ENOTTY; that is as good as dropped.
  for (int error : {EINVAL, ENOTTY}) {
    seam::FailCall(Call::kIoctl, error, TIOCMBIC);
    DCB d = LibraryDcb();
    EXPECT_TRUE(SetCommState(h_, &d)) << strerrorname_np(error);
  }
}

TEST_F(BackendFaults, PurgeFlushesTheQueuesItNames) {
  struct Case {
    DWORD flags;
    std::vector<int> flushes;
  };
  const Case cases[] = {
      {kPurgeRxClear, {TCIFLUSH}},
      {kPurgeTxClear, {TCOFLUSH}},
      {kPurgeRxClear | kPurgeTxClear, {TCIOFLUSH}},
      {kPurgeTxAbort | kPurgeRxAbort, {}},  // nothing to abort, nothing kept
  };
  for (const Case& c : cases) {
    seam::Reset();
    seam::Watch(static_cast<int>(h_));
    EXPECT_EQ(PurgeComm(h_, c.flags), 1);
    EXPECT_EQ(seam::Flushes(), c.flushes) << "flags 0x" << std::hex << c.flags;
  }
}

TEST_F(BackendFaults, ClearCommErrorCountsTheBytesStillToGo) {
  for (int out : {0, 1, 7}) {
    seam::FakeOutQueue(out);
    COMSTAT stat{};
    stat.cbOutQue = 9;
    EXPECT_TRUE(ClearCommError(h_, nullptr, &stat));
    EXPECT_EQ(stat.cbOutQue, DWORD(out));
  }
}

// A driver with a low-latency setting (USB adapters, UARTs) is asked to
// use it; one that already does, or that has none, is left alone.
TEST(BackendFaultsOfOpen, LowLatencyIsAskedOfADriverWithoutIt) {
  struct Case {
    int flags;  // -1: no such setting, as on a pseudo-terminal
    int set;    // what the port's open set; -1: nothing
  };
  const Case cases[] = {{0, kLowLatency},
                        {0x0040, 0x0040 | kLowLatency},
                        {kLowLatency, -1},
                        {-1, -1}};
  for (const Case& c : cases) {
    seam::Reset();
    if (c.flags >= 0) seam::FakeSerialFlags(c.flags);
    BarePty pty;
    const HANDLE h = OpenAsTheLibraryDoes(pty.slave_path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << std::strerror(errno);
    EXPECT_EQ(seam::SerialFlagsSet(), c.set)
        << "flags 0x" << std::hex << c.flags;
    seam::Reset();
    EXPECT_TRUE(CloseHandle(h));
  }
}

// A driver that makes another speed of the one asked: the record is
// refused whole and the line keeps its speed; one within the device's
// tolerance is taken.
TEST_F(BackendFaults, ASpeedTheDriverCannotMakeIsRefusedAndTheOldOneKept) {
  struct Case {
    std::uint32_t makes;
    bool taken;
  };
  for (const Case c : {Case{38400, false}, Case{19300, true}}) {
    ASSERT_EQ(LineSpeed(pty_.master()), 9600u);
    seam::DriverRounds(19200, c.makes);
    DCB d = LibraryDcb();
    d.BaudRate = 19200;
    errno = 0;
    EXPECT_EQ(SetCommState(h_, &d), c.taken ? 1 : 0) << c.makes;
    seam::Reset();
    seam::Watch(static_cast<int>(h_));
    if (c.taken) {
      EXPECT_EQ(LineSpeed(pty_.master()), c.makes);
      d.BaudRate = 9600;
      ASSERT_TRUE(SetCommState(h_, &d));
    } else {
      EXPECT_EQ(GetLastError(), DWORD{EINVAL});
      EXPECT_EQ(LineSpeed(pty_.master()), 9600u);
    }
  }
}

}  // namespace
}  // namespace pelcor::test
