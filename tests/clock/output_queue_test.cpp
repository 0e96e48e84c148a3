// The output queue of a server's line: one byte's time for each framing, and
// the rounding where a byte or the line's last millisecond is partly gone.
// Every expected value is worked out by hand from the bit counts.
#include "platform/output_queue.h"

#include <gtest/gtest.h>

namespace pelcor::os {
namespace {

struct Framing {
  const char* what;
  DWORD speed;
  BYTE data_bits, parity, stop_bits;  // stop: 0 one, 1 one and a half, 2 two
  std::int64_t byte_ns;
};

TEST(OutputQueue, AByteTakesItsStartDataParityAndStopBits) {
  const Framing cases[] = {
      {"8N1 at 9600: 10 bits", 9600, 8, 0, 0, 1'041'666},
      {"8E1 at 9600: 11 bits", 9600, 8, 2, 0, 1'145'833},
      {"7E2 at 9600: 11 bits", 9600, 7, 2, 2, 1'145'833},
      {"8N1.5 at 9600: 1.5 counts as 2", 9600, 8, 0, 1, 1'145'833},
      {"7N1 at 300: 9 bits", 300, 7, 0, 0, 30'000'000},
      {"8N1 at 115200", 115200, 8, 0, 0, 86'805},
  };
  for (const Framing& f : cases) {
    DCB d{};
    d.BaudRate = f.speed;
    d.ByteSize = f.data_bits;
    d.Parity = f.parity;
    d.StopBits = f.stop_bits;
    EXPECT_EQ(ByteNanos(d), f.byte_ns) << f.what;
  }
}

TEST(OutputQueue, APartlySentByteStillCounts) {
  constexpr std::int64_t kByte = 1'041'666;
  const struct {
    std::int64_t left_ns;
    DWORD queued;
  } cases[] = {
      {-3 * kByte, 0}, {-1, 0},          {0, 0},
      {1, 1},          {kByte - 1, 1},   {kByte, 1},
      {kByte + 1, 2},  {10 * kByte, 10}, {10 * kByte + 1, 11},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueuedBytes(c.left_ns, kByte), c.queued) << c.left_ns << " ns";
  }
}

TEST(OutputQueue, AWaitCoversEveryNanosecondLeft) {
  const struct {
    std::int64_t left_ns;
    DWORD ms;
  } cases[] = {
      {-5'000'000, 0}, {-1, 0},        {0, 0},         {1, 1},
      {999'999, 1},    {1'000'000, 1}, {1'000'001, 2}, {1'000'000'000, 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MillisCovering(c.left_ns), c.ms) << c.left_ns << " ns";
  }
}

}  // namespace
}  // namespace pelcor::os
