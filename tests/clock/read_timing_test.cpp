// When reads and writes end under a COMMTIMEOUTS record: the Win32 rules on
// nanosecond times, and deadlines too far off for the clock's range, which
// mean "never". Every expected time is a literal worked out by hand.
#include "platform/read_timing.h"

#include <gtest/gtest.h>

#include "scripted_port.h"

namespace pelcor::os {
namespace {

constexpr std::int64_t kMs = kNanosPerMilli;
constexpr COMMTIMEOUTS kLink{10, 2, 10, 2, 10};

// With a start at 100 ms, the latest deadline that the clock holds is
// 9'223'372'036'854'000'000 ns: 9'223'372'036'754 ms after the start, which a
// MAXDWORD multiplier gives with 2147 bytes and a constant of 2'077'254'389.
constexpr DWORD kBytesToTheLimit = 2147;
constexpr DWORD kConstantToTheLimit = 2'077'254'389;
constexpr std::int64_t kLatestDeadline = 9'223'372'036'854'000'000;

struct ReadCase {
  const char* what;
  COMMTIMEOUTS timeouts;
  ReadProgress progress;
  std::int64_t deadline;
};

// Starts are at 100 ms so that a deadline measured from 0 by mistake shows.
TEST(ReadDeadline, FollowsTheWin32Rules) {
  const std::int64_t t0 = 100 * kMs;
  const ReadCase cases[] = {
      {"1 byte, none yet: 2*1+10", kLink, {t0, 1, 0, 0}, t0 + 12 * kMs},
      {"4 bytes, none yet: 2*4+10", kLink, {t0, 4, 0, 0}, t0 + 18 * kMs},
      {"first byte arms the interval",
       kLink,
       {t0, 4, 1, t0 + 3 * kMs},
       t0 + 13 * kMs},
      {"total timer still bounds",
       kLink,
       {t0, 4, 2, t0 + 9 * kMs},
       t0 + 18 * kMs},
      {"all bytes in: ends with the last",
       kLink,
       {t0, 4, 4, t0 + 5 * kMs},
       t0 + 5 * kMs},
      {"the one byte asked for in: ends with it",
       kLink,
       {t0, 1, 1, t0 + 3 * kMs},
       t0 + 3 * kMs},
      {"nothing asked: ends at once", kLink, {t0, 0, 0, 0}, t0},
      {"MAXDWORD/0/0: at once", {MAXDWORD, 0, 0, 0, 0}, {t0, 4, 0, 0}, t0},
      {"MAXDWORD/MAXDWORD/c: waits c",
       {MAXDWORD, MAXDWORD, 50, 0, 0},
       {t0, 4, 0, 0},
       t0 + 50 * kMs},
      {"MAXDWORD/MAXDWORD/c: ends on a byte",
       {MAXDWORD, MAXDWORD, 50, 0, 0},
       {t0, 4, 1, t0 + 7 * kMs},
       t0 + 7 * kMs},
      {"no timeouts: waits for ever",
       {0, 0, 0, 0, 0},
       {t0, 4, 1, t0},
       kNoDeadline},
      // Either total value alone arms the total timer.
      {"constant alone", {0, 0, 30, 0, 0}, {t0, 4, 0, 0}, t0 + 30 * kMs},
      {"multiplier alone", {0, 3, 0, 0, 0}, {t0, 4, 0, 0}, t0 + 12 * kMs},
      {"interval alone, no byte yet",
       {5, 0, 0, 0, 0},
       {t0, 4, 0, 0},
       kNoDeadline},
      {"interval alone, after a byte",
       {5, 0, 0, 0, 0},
       {t0, 4, 1, t0 + 2 * kMs},
       t0 + 7 * kMs},
      // 4294967295 * 101 ms = 433'791'696'795 ms, within the clock's range.
      {"MAXDWORD multiplier and constant, 100 bytes",
       {0, MAXDWORD, MAXDWORD, 0, 0},
       {t0, 100, 0, 0},
       433'791'696'895'000'000},
      {"MAXDWORD multiplier, 4096 bytes: past the clock, never",
       {0, MAXDWORD, 0, 0, 0},
       {t0, 4096, 0, 0},
       kNoDeadline},
      {"MAXDWORD everywhere, MAXDWORD bytes: past the clock, never",
       {0, MAXDWORD, MAXDWORD, 0, 0},
       {t0, MAXDWORD, 0, 0},
       kNoDeadline},
      {"the latest deadline the clock holds",
       {0, MAXDWORD, kConstantToTheLimit, 0, 0},
       {t0, kBytesToTheLimit, 0, 0},
       kLatestDeadline},
      {"one millisecond later: never",
       {0, MAXDWORD, kConstantToTheLimit + 1, 0, 0},
       {t0, kBytesToTheLimit, 0, 0},
       kNoDeadline},
      {"a total past the clock still ends at the interval",
       {10, MAXDWORD, 0, 0, 0},
       {t0, 4096, 1, t0 + 2 * kMs},
       t0 + 12 * kMs},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(ReadDeadline(c.timeouts, c.progress), c.deadline) << c.what;
  }
}

struct WriteCase {
  const char* what;
  COMMTIMEOUTS timeouts;
  DWORD size;
  std::int64_t deadline;
};

TEST(WriteDeadline, IsTwoMillisecondsAByteAndTenOrNever) {
  const std::int64_t t0 = 100 * kMs;
  const WriteCase cases[] = {
      {"1 byte", kLink, 1, t0 + 12 * kMs},
      {"2 bytes", kLink, 2, t0 + 14 * kMs},
      {"6 bytes", kLink, 6, t0 + 22 * kMs},
      {"8 bytes", kLink, 8, t0 + 26 * kMs},
      {"12 bytes", kLink, 12, t0 + 34 * kMs},
      {"no write timeouts: never", {10, 2, 10, 0, 0}, 12, kNoDeadline},
      {"constant alone", {0, 0, 0, 0, 30}, 12, t0 + 30 * kMs},
      {"multiplier alone", {0, 0, 0, 3, 0}, 12, t0 + 36 * kMs},
      {"MAXDWORD multiplier, 4096 bytes: past the clock, never",
       {0, 0, 0, MAXDWORD, 0},
       4096,
       kNoDeadline},
      {"MAXDWORD everywhere, MAXDWORD bytes: past the clock, never",
       {0, 0, 0, MAXDWORD, MAXDWORD},
       MAXDWORD,
       kNoDeadline},
      {"the latest deadline the clock holds",
       {0, 0, 0, MAXDWORD, kConstantToTheLimit},
       kBytesToTheLimit,
       kLatestDeadline},
      {"one millisecond later: never",
       {0, 0, 0, MAXDWORD, kConstantToTheLimit + 1},
       kBytesToTheLimit,
       kNoDeadline},
  };
  for (const WriteCase& c : cases) {
    EXPECT_EQ(WriteDeadline(c.timeouts, c.size, t0), c.deadline) << c.what;
  }
}

// The scripted port ends its virtual reads and writes by these deadlines: a
// total timer past the clock's range neither cuts a write short nor stops a
// read that the interval timer ends.
TEST(ScriptedPortDeadline, AreNotCutShortByATotalTimerPastTheClock) {
  test::ScriptedPort port;
  const HANDLE h = port.CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS t{10, MAXDWORD, 0, MAXDWORD, 0};
  ASSERT_TRUE(port.SetCommTimeouts(h, &t));
  port.Advance(100 * kMs);

  const std::vector<std::uint8_t> out(4096, 0x5A);
  DWORD n = 0;
  ASSERT_TRUE(port.WriteFile(h, out.data(), 4096, &n, nullptr));
  EXPECT_EQ(n, 4096u);
  // 4096 bytes of 10 bits at 9600 bit/s: 4096 * 1'041'666 ns.
  EXPECT_EQ(port.Now(), 100 * kMs + 4'266'663'936);

  const std::int64_t arrival = port.Now() + 1 * kMs;
  port.line("COM1").Arrive(arrival, {0x11, 0x22}, 1 * kMs);
  std::vector<std::uint8_t> in(4096);
  ASSERT_TRUE(port.ReadFile(h, in.data(), 4096, &n, nullptr));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(port.Now(), arrival + 1 * kMs + 10 * kMs);
}

}  // namespace
}  // namespace pelcor::os
