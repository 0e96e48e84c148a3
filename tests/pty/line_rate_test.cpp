// libpelcor.so against the simulated device over the simulated line, at each
// of the device's eight speeds: bytes take ten bit times on the wire both
// ways and CTS carries the compare output (the line library is preloaded
// into this test, as into any host). One named case per speed and device:
// an answering device, a silent one, and a slow one that starts each reply
// late but within the library's timeouts. Lines starting "[timing]" report
// what the calls took.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "line_oracle.h"
#include "pelcor.h"
#include "pty_support.h"
#include "sim/pty_device.h"
#include "stall_watch.h"

namespace pelcor::test {
namespace {

using sim::PtyDevice;

enum class Device { kAnswering, kSilent, kSlow };

struct Row {
  std::uint32_t speed;
  Device device;
};

// How late the slow device starts each reply: late, yet inside the tightest
// reply window, at 4800 bit/s: four count bytes and the command take 10.4
// ms on the wire, and the read waits 18 ms.
constexpr std::int64_t kSlowNs = 4'000'000;
constexpr double kGenerousMs = 1000;

void PrintTo(const Row& r, std::ostream* os) {
  const char* kinds[] = {"answering", "silent", "slow"};
  *os << kinds[static_cast<int>(r.device)] << " at " << r.speed;
}

std::string Name(const ::testing::TestParamInfo<Row>& info) {
  const char* kinds[] = {"Answering", "Silent", "Slow"};
  return kinds[static_cast<int>(info.param.device)] +
         std::to_string(info.param.speed);
}

class LineRateTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    StartStallWatch();
    ASSERT_NE(dlsym(RTLD_DEFAULT, "pelcor_simline_version"), nullptr)
        << "the line library is not preloaded";
    device_ =
        std::make_unique<PtyDevice>(PtyDevice::Options{.check_speed = true});
    PointPortAt(1, device_->slave_path());
    ListLine(device_->line_path());
    device_->SetTrace(
        [this](PtyDevice::Clock::time_point, const sim::Frame& f) {
          std::lock_guard<std::mutex> lock(mutex_);
          frames_.push_back((f.kind == sim::FrameKind::kLost ? "lost " : "") +
                            sim::Hex(f.bytes));
          arrived_.notify_all();
        });
    ASSERT_EQ(InitComm(1), 0);
    // Both ends to the row's speed, the device by its own speed command.
    ASSERT_EQ(ChangeBaud(1, static_cast<std::int32_t>(speed())), 0);
    ASSERT_EQ(Frames(1), std::vector<std::string>{"77 " + SpeedCode()});
    ASSERT_EQ(device_->model()->baud(), speed());
  }
  void TearDown() override { CloseComm(1); }

  std::uint32_t speed() const { return GetParam().speed; }

  // The row's SpeedCode in hex, as the trace shows it.
  std::string SpeedCode() const {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", oracle::CodeOf(speed()).value());
    return hex;
  }

  // The frames the device took in since the last call, once there are `n`:
  // every byte the library wrote reaches it, however late.
  std::vector<std::string> Frames(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return frames_.size() >= n; });
    std::vector<std::string> out;
    out.swap(frames_);
    return out;
  }

  // Runs `call`, reports its time, and gives its result.
  template <typename Call>
  std::int32_t Run(const char* what, TimedCall& span, Call call) {
    const std::int32_t r = Timed(span, call);
    std::printf("[timing] %s at %u bit/s: %.2f ms\n", what, speed(),
                span.end_ms - span.start_ms);
    return r;
  }

  std::unique_ptr<PtyDevice> device_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> frames_;
};

TEST_P(LineRateTest, EveryExportAtLineRate) {
  const Device kind = GetParam().device;
  if (kind == Device::kSilent) device_->SetFaults({.silent = true});
  if (kind == Device::kSlow) device_->SetFaults({.late_ns = kSlowNs});
  const bool answers = kind != Device::kSilent;
  TimedCall span{};

  // The preset goes out whole, whatever the device says, and a read right
  // behind it still gets its answer: the read's window opens once the
  // preset and the command have left the line.
  EXPECT_EQ(Run("SetPosition", span, [] { return SetPosition(1, 0x012345); }),
            0);
  const double preset_start_ms = span.start_ms;
  const std::int32_t read =
      Run("ReadPosition", span, [] { return ReadPosition(1); });
  EXPECT_EQ(Frames(7),
            (std::vector<std::string>{"66 04", "66 01", "44 45", "44 23",
                                      "44 01", "66 08", "01"}));
  EXPECT_EQ(device_->model()->count(), 0x012345);
  if (answers) {
    EXPECT_TRUE(InTime(read == 0x012345, span, "ReadPosition"))
        << read << " at " << speed();
  }
  // The preset and the command out, then four count bytes back, each ten
  // bit times, from the preset's start: its first bytes may have left the
  // line before ReadPosition began.
  if (answers) {
    EXPECT_GE(span.end_ms - preset_start_ms, 17 * oracle::ByteMs(speed()));
  }
  EXPECT_LT(span.end_ms - span.start_ms, kGenerousMs);

  const std::int32_t ping = Run("Ping", span, [] { return Ping(1); });
  EXPECT_EQ(Frames(1), std::vector<std::string>{"41"});
  if (answers) {
    EXPECT_TRUE(InTime(ping == 1, span, "Ping")) << speed();
  } else {
    EXPECT_EQ(ping, 0);
  }
  // A silent device costs the quiet line of the drain and a reply window.
  if (!answers) {
    EXPECT_GE(span.end_ms - span.start_ms, 24.0);
  }

  const std::int32_t on =
      Run("EnableIndex", span, [] { return EnableIndex(1); });
  EXPECT_EQ(Frames(1), std::vector<std::string>{"88"});
  if (answers) {
    EXPECT_TRUE(InTime(on == 0, span, "EnableIndex")) << speed();
  } else {
    EXPECT_EQ(on, 1);
  }
  const std::int32_t off =
      Run("DisableIndex", span, [] { return DisableIndex(1); });
  EXPECT_EQ(Frames(1), std::vector<std::string>{"99"});
  if (answers) {
    EXPECT_TRUE(InTime(off == 0, span, "DisableIndex")) << speed();
  } else {
    EXPECT_EQ(off, 1);
  }

  EXPECT_EQ(Run("SetMultiplier", span, [] { return SetMultiplier(1, 2); }), 0);
  EXPECT_EQ(Frames(1), std::vector<std::string>{"66 C2"});
  EXPECT_EQ(device_->model()->multiplier(), 2);
  EXPECT_EQ(
      Run("Initialize", span, [] { return Initialize(1, 0x105, 0x0A0B0C0D); }),
      0);
  EXPECT_EQ(Frames(1), std::vector<std::string>{"22 05 0D 0C 0B 0A"});
  EXPECT_EQ(device_->model()->setup_value(), 0x0A0B0C0D);

  // The compare output on CTS: the count (0x012345) against the value.
  EXPECT_EQ(Run("SetCompare", span, [] { return SetCompare(1, 0x012346); }), 0);
  EXPECT_EQ(Frames(4),
            (std::vector<std::string>{"66 01", "44 46", "44 23", "44 01"}));
  ASSERT_FALSE(device_->Cts());
  EXPECT_EQ(PassedCompare(1), 0);  // off, as before the first call
  device_->Move(1);                // x2: the count passes the value
  ASSERT_TRUE(device_->Cts());
  EXPECT_EQ(PassedCompare(1), 1);
  EXPECT_EQ(PassedCompare(1), 0);
  EXPECT_EQ(ResetCounter(1), 0);
  EXPECT_EQ(Frames(1), std::vector<std::string>{"66 04"});
  ASSERT_FALSE(device_->Cts());
  EXPECT_EQ(PassedCompare(1), 1);

  // Back to 9600 on both ends; the device switches after its answer and the
  // PC side after the command has left the wire.
  EXPECT_EQ(Run("ChangeBaud", span, [] { return ChangeBaud(1, 9600); }), 0);
  EXPECT_EQ(Frames(1), std::vector<std::string>{"77 12"});
  EXPECT_EQ(device_->model()->baud(), 9600u);
  const std::int32_t back = Run("Ping at 9600", span, [] { return Ping(1); });
  EXPECT_EQ(Frames(1), std::vector<std::string>{"41"});
  if (answers) {
    EXPECT_TRUE(InTime(back == 1, span, "Ping at 9600"));
  }
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (Device d : {Device::kAnswering, Device::kSilent, Device::kSlow}) {
    for (const oracle::Speed& s : oracle::kSpeeds) {
      rows.push_back({s.speed, d});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Speeds, LineRateTest, ::testing::ValuesIn(Rows()),
                         Name);

}  // namespace
}  // namespace pelcor::test
