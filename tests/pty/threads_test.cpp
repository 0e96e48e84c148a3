// libpelcor.so called from several threads at once, as hosts do (Python
// threads, LabVIEW nodes that run in any thread, C# tasks): four simulated
// devices on COM1 to COM4, readers on two ports and writers on the other
// two, all flat out. Every result must be the caller's own device's, every
// device must take in only whole frames of the commands sent to it, and no
// thread may be kept waiting while another keeps calling.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pelcor.h"
#include "pty_support.h"
#include "sim/pty_device.h"
#include "stall_watch.h"

namespace pelcor::test {
namespace {

using sim::PtyDevice;
using Clock = std::chrono::steady_clock;

// How long the threads call, and how long the devices get afterwards to
// take in the last bytes (they take every byte, however late they run).
constexpr auto kCallingFor = std::chrono::milliseconds(2500);
constexpr auto kPatience = std::chrono::seconds(10);

// How many times the kernel has taken the CPU from the calling thread while
// it could still run (a higher-priority wake-up, its time slice used up).
long TimesPreempted() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;
}

// "44 2C": a frame as the device's trace shows it.
std::string Frame(std::initializer_list<std::uint8_t> bytes) {
  return sim::Hex(std::vector<std::uint8_t>(bytes));
}

std::uint8_t Byte(std::int32_t value, int n) {
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >>
                                   (8 * n));
}

// The frames of a load of the low 24 bits of `value`, least significant
// byte first.
std::vector<std::string> LoadFrames(std::int32_t value) {
  return {Frame({0x66, 0x01}), Frame({0x44, Byte(value, 0)}),
          Frame({0x44, Byte(value, 1)}), Frame({0x44, Byte(value, 2)})};
}

// The count a preset of `value` leaves: its low 24 bits, sign-extended.
std::int32_t PresetCount(std::int32_t value) {
  const std::uint32_t low = static_cast<std::uint32_t>(value) & 0xFFFFFF;
  return static_cast<std::int32_t>(low ^ 0x800000) - 0x800000;
}

// What one call gave: whether it was right, and whether that rests on the
// device answering in time (a reply) or not (a result that is 0 whatever
// the device does).
struct Outcome {
  bool right;
  bool rests_on_reply;
};

// One port's thread: its step i calls the library once and appends the
// frames that call puts on the line.
struct Role {
  const char* name;
  int port;
  std::function<Outcome(int step, std::vector<std::string>& frames)> step;
};

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { StartStallWatch(); }
  void TearDown() override {
    for (int p = 1; p <= 4; ++p) CloseComm(p);
  }

  PtyDevice& Attach(int port) {
    auto& dev = devices_[port - 1];
    dev = std::make_unique<PtyDevice>();
    PointPortAt(port, dev->slave_path());
    ListLine(dev->line_path());
    dev->SetTrace([this, port](Clock::time_point, const sim::Frame& f) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_[port - 1].push_back(
          (f.kind == sim::FrameKind::kLost ? "lost " : "") + sim::Hex(f.bytes));
      arrived_.notify_all();
    });
    return *dev;
  }

  // The frames port `port`'s device took in, once there are `n` (or what
  // came within the patience).
  std::vector<std::string> Seen(int port, std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, kPatience,
                      [&] { return seen_[port - 1].size() >= n; });
    return seen_[port - 1];
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> seen_[4];
  std::unique_ptr<PtyDevice> devices_[4];  // last: stopped first
};

TEST_F(ThreadsTest, CallsOnFourPortsFromFourThreadsNeverMix) {
  // Counts whose four bytes all differ from port to port, so that a reply
  // put together from two devices' bytes cannot pass for either.
  constexpr std::int32_t kCountOf[] = {0x11111111, 0x22222222};
  for (int port = 1; port <= 4; ++port) {
    PtyDevice& dev = Attach(port);
    if (port <= 2) dev.Move(kCountOf[port - 1]);
    ASSERT_EQ(InitComm(port), 0) << "COM" << port;
  }

  const Role roles[] = {
      {"reader", 1,
       [&](int, std::vector<std::string>& frames) {
         frames.push_back(Frame({0x01}));
         return Outcome{ReadPosition(1) == kCountOf[0], true};
       }},
      {"reader", 2,
       [&](int, std::vector<std::string>& frames) {
         frames.push_back(Frame({0x01}));
         return Outcome{ReadPosition(2) == kCountOf[1], true};
       }},
      // A preset, then the count read back.
      {"presetter", 3,
       [](int step, std::vector<std::string>& frames) {
         const std::int32_t value = 0x30000 + step / 2 * 0x10203;
         if (step % 2 == 1) {
           frames.push_back(Frame({0x01}));
           return Outcome{ReadPosition(3) == PresetCount(value), true};
         }
         frames.push_back(Frame({0x66, 0x04}));
         for (const std::string& f : LoadFrames(value)) frames.push_back(f);
         frames.push_back(Frame({0x66, 0x08}));
         return Outcome{SetPosition(3, value) == 0, false};
       }},
      // A compare value, then a ping.
      {"comparer", 4,
       [](int step, std::vector<std::string>& frames) {
         if (step % 2 == 1) {
           frames.push_back(Frame({0x41}));
           return Outcome{Ping(4) == 1, true};
         }
         const std::int32_t value = -0x40000 - step / 2 * 0x30201;
         for (const std::string& f : LoadFrames(value)) frames.push_back(f);
         return Outcome{SetCompare(4, value) == 0, false};
       }},
  };

  struct Calls {
    std::vector<std::string> frames;
    std::vector<TimedCall> spans;
    // Whether the kernel preempted the thread during each call's span.
    std::vector<bool> preempted;
    int wrong = 0;
  };
  Calls calls[4];
  std::atomic<bool> go{false};
  const auto until = Clock::now() + kCallingFor;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      Calls& mine = calls[t];
      while (Clock::now() < until) {
        const int step = static_cast<int>(mine.spans.size());
        TimedCall span{};
        const long preempted_before = TimesPreempted();
        const Outcome got =
            Timed(span, [&] { return roles[t].step(step, mine.frames); });
        mine.preempted.push_back(TimesPreempted() != preempted_before);
        mine.spans.push_back(span);
        const std::string what = std::string(roles[t].name) + " on COM" +
                                 std::to_string(roles[t].port) + ", call " +
                                 std::to_string(step);
        if (got.rests_on_reply ? !InTime(got.right, span, what) : !got.right) {
          ++mine.wrong;
        }
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();

  for (int t = 0; t < 4; ++t) {
    const Role& role = roles[t];
    const Calls& mine = calls[t];
    double longest = 0;
    for (const TimedCall& span : mine.spans) {
      longest = std::max(longest, span.end_ms - span.start_ms);
    }
    std::printf("[timing] %s on COM%d: %zu calls, %d wrong, longest %.1f ms\n",
                role.name, role.port, mine.spans.size(), mine.wrong, longest);
    EXPECT_EQ(mine.wrong, 0) << role.name << " on COM" << role.port;
    // Frames are never excused: each device took in exactly the whole
    // frames sent to it, in order, and nothing of another port's.
    EXPECT_EQ(Seen(role.port, mine.frames.size()), mine.frames)
        << role.name << " on COM" << role.port;
  }

  // Calls are served in turn: a thread that calls again the moment its call
  // returns queues behind those already waiting. So while one call waits
  // and runs, each other thread finishes at most two: the one it was making
  // and one it had queued for before this call took its turn (the span
  // starts a little before that). Where the kernel preempted the thread
  // during the span, it may have been between the span's start and its
  // taking a turn, time in which it was not yet asking: one call more is
  // allowed then. (Served in any order instead, the others finish up to
  // eight calls in one span, preempted or not.)
  for (int t = 0; t < 4; ++t) {
    for (std::size_t i = 0; i < calls[t].spans.size(); ++i) {
      const TimedCall& span = calls[t].spans[i];
      int most = 0;
      for (int other = 0; other < 4; ++other) {
        if (other == t) continue;
        const auto& theirs = calls[other].spans;
        most = std::max<int>(
            most, std::count_if(theirs.begin(), theirs.end(), [&](auto& c) {
              return c.end_ms > span.start_ms && c.end_ms < span.end_ms;
            }));
      }
      const int allowed = calls[t].preempted[i] ? 3 : 2;
      EXPECT_TRUE(InTime(most <= allowed, span,
                         std::string(roles[t].name) + " waiting its turn"))
          << roles[t].name << " on COM" << roles[t].port << ", call " << i
          << ": waited while another thread made " << most << " calls"
          << (calls[t].preempted[i] ? " (preempted)" : "");
    }
  }
}

}  // namespace
}  // namespace pelcor::test
