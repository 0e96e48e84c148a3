// The simulated counter device as a model: its frame parser, its count,
// compare and CTS, its speed change and its faults.
#include "sim/counter_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "line_oracle.h"

namespace pelcor::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the load sequence: 0x66 0x01 starts a load, then three 0x44 data frames carry bits 0-7,
// 8-15 and 16-23 of v. Bits 24-31 are never sent, so Load(0x12345678) gives 66 01 44 78 44 56 44
// 34.
Bytes Load(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {0x66, 0x01,
          0x44, static_cast<std::uint8_t>(u),
          0x44, static_cast<std::uint8_t>(u >> 8),
          0x44, static_cast<std::uint8_t>(u >> 16)};
}
// Wraps a load between 0x66 0x04, which clears the count, and 0x66 0x08, which moves the load
// register into the count. That is twelve bytes in six frames, and the tests expect it to set both
// count and compare value.
Bytes Preset(std::int32_t v) {
  Bytes b = {0x66, 0x04};
  const Bytes load = Load(v);
  b.insert(b.end(), load.begin(), load.end());
  b.insert(b.end(), {0x66, 0x08});
  return b;
}
// The four bytes of a read-count reply, lowest first: CountBytes(300) is 2C 01 00 00.
Bytes CountBytes(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
          static_cast<std::uint8_t>(u >> 16),
          static_cast<std::uint8_t>(u >> 24)};
}

// --- Parser -----------------------------------------------------------------

TEST(CounterDevice, EachLeadByteFixesItsFrameLength) {
  // One row per lead byte, with the frame length that the lead alone fixes and the kind that the
  // finished frame is given.
  struct Case {
    std::uint8_t lead;
    std::size_t length;
    FrameKind kind;
  } cases[] = {
      {0x01, 1, FrameKind::kReadCount}, {0x41, 1, FrameKind::kPing},
      {0x88, 1, FrameKind::kIndexOn},   {0x99, 1, FrameKind::kIndexOff},
      {0x66, 2, FrameKind::kControl},   {0x44, 2, FrameKind::kData},
      {0x77, 2, FrameKind::kSpeed},     {0x22, 6, FrameKind::kSetup},
  };
  for (const Case& c : cases) {
    CounterDevice d;
    // The bytes after the lead are all 0x01, itself a lead byte, so a
    // parser that looked at values would end the frame early.
    Bytes frame(c.length, 0x01);
    frame[0] = c.lead;
    // Before the last byte no frame comes out and pending() counts the bytes held. The last byte
    // completes the frame and empties the buffer.
    for (std::size_t i = 0; i < c.length; ++i) {
      ByteResult r = d.FeedByte(frame[i]);
      if (i + 1 < c.length) {
        EXPECT_FALSE(r.frame) << int(c.lead) << " byte " << i;
        EXPECT_EQ(d.pending(), i + 1);
      } else {
        ASSERT_TRUE(r.frame) << int(c.lead);
        EXPECT_EQ(r.frame->kind, c.kind);
        EXPECT_EQ(r.frame->bytes, frame);
        EXPECT_EQ(d.pending(), 0u);
      }
    }
    EXPECT_EQ(CounterDevice::FrameLength(c.lead), c.length);
  }
}

TEST(CounterDevice, DataBytesMayTakeLeadByteValues) {
  CounterDevice d;
  // A load whose data bytes are 0x44, 0x66 and 0x22; then a set-up command
  // whose data bytes are 0x01, 0x41, 0x22, 0x88, 0x99.
  FeedResult r = d.Feed(Bytes{0x66, 0x01, 0x44, 0x44, 0x44, 0x66, 0x44, 0x22,
                              0x22, 0x01, 0x41, 0x22, 0x88, 0x99});
  // The five frames are the 0x66 0x01 control, three data frames and the six-byte set-up. The load
  // register takes 0x44, 0x66, 0x22 lowest first, and the set-up value reads the last four set-up
  // bytes lowest first.
  ASSERT_EQ(r.frames.size(), 5u);
  EXPECT_EQ(d.load_register(), 0x226644u);
  EXPECT_EQ(r.frames[4].kind, FrameKind::kSetup);
  EXPECT_EQ(d.setup_byte(), 0x01);
  EXPECT_EQ(d.setup_value(), static_cast<std::int32_t>(0x99882241u));
  EXPECT_EQ(r.reply, Bytes{kAcknowledge});  // nothing for 0x41 or 0x01 inside
}

TEST(CounterDevice, FramesSplitAcrossFeedsActAsOne) {
  const Bytes stream = [] {
    Bytes b = Preset(0x123456);
    b.insert(b.end(), {0x22, 0x05, 0x0D, 0x0C, 0x0B, 0x0A, 0x01});
    return b;
  }();
  CounterDevice whole;
  const FeedResult expected = whole.Feed(stream);
  ASSERT_EQ(expected.frames.size(), 8u);
  // Every pair of cut points with 1 <= a <= b < size splits the stream into three feeds, and the
  // middle feed may be empty. Each split must give the same eight frames, the same replies in
  // order and the same end state as a single feed.
  for (std::size_t a = 1; a < stream.size(); ++a) {
    for (std::size_t b = a; b < stream.size(); ++b) {
      CounterDevice d;
      const std::span<const std::uint8_t> s(stream);
      FeedResult r1 = d.Feed(s.subspan(0, a));
      FeedResult r2 = d.Feed(s.subspan(a, b - a));
      FeedResult r3 = d.Feed(s.subspan(b));
      EXPECT_EQ(r1.frames.size() + r2.frames.size() + r3.frames.size(), 8u);
      Bytes reply = r1.reply;
      reply.insert(reply.end(), r2.reply.begin(), r2.reply.end());
      reply.insert(reply.end(), r3.reply.begin(), r3.reply.end());
      EXPECT_EQ(reply, expected.reply) << a << ", " << b;
      EXPECT_EQ(d.count(), 0x123456);
      EXPECT_EQ(d.setup_value(), 0x0A0B0C0D);
    }
  }
  // The preset and set-up frames answer with a single acknowledge, and the final read returns
  // 0x123456 lowest byte first.
  EXPECT_EQ(expected.reply, (Bytes{kAcknowledge, 0x56, 0x34, 0x12, 0x00}));
}

TEST(CounterDevice, WhatItDropsOrIgnoresGetsNoReply) {
  struct Case {
    const char* what;
    Bytes bytes;
    FrameKind kind;
  } cases[] = {
      {"unknown lead byte", {0x55}, FrameKind::kUnknown},
      {"zero", {0x00}, FrameKind::kUnknown},
      {"unknown control byte", {0x66, 0x02}, FrameKind::kControl},
      {"data outside a load", {0x44, 0x12}, FrameKind::kData},
  };
  for (const Case& c : cases) {
    CounterDevice d;
    // A nonzero count, so that a dropped frame wrongly taken as a clear or a transfer would show.
    d.Move(7);
    FeedResult r = d.Feed(c.bytes);
    ASSERT_EQ(r.frames.size(), 1u) << c.what;
    EXPECT_EQ(r.frames[0].kind, c.kind) << c.what;
    EXPECT_TRUE(r.reply.empty()) << c.what;
    EXPECT_EQ(d.count(), 7) << c.what;
    EXPECT_EQ(d.load_register(), 0u) << c.what;
    // The next frame is read as one.
    EXPECT_EQ(d.Feed(Bytes{0x41}).reply, Bytes{kPingReply}) << c.what;
  }
}

TEST(CounterDevice, EachFrameIsDescribedForTheTrace) {
  CounterDevice d;
  d.Move(300);
  struct Case {
    Bytes bytes;
    const char* meaning;
  } cases[] = {
      {{0x01}, "read count -> 300"},
      {{0x66, 0x01}, "start load"},
      {{0x44, 0x78}, "load byte 0 = 0x78"},
      {{0x44, 0x56}, "load byte 1 = 0x56"},
      {{0x44, 0xFF}, "load byte 2 = 0xFF, LoadRegister 0xFF5678 = -43400"},
      {{0x66, 0x08}, "transfer to count -> -43400"},
      {{0x66, 0xC3}, "multiplier 4"},
      {{0x77, 0x11}, "speed 19200 (code 0x11), was 9600"},
      {{0x77, 0x42}, "speed code 0x42 unknown, stays 19200"},
      {{0x22, 0x05, 0xFE, 0xFF, 0xFF, 0xFF}, "setup byte 0x05, value -2"},
      {{0x88}, "index on"},
      {{0x55}, "unknown lead byte 0x55, dropped"},
  };
  // One device serves every row, so each meaning depends on the state that earlier rows left, such
  // as the 19200 that the unknown speed code keeps.
  for (const Case& c : cases) {
    FeedResult r = d.Feed(c.bytes);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].meaning, c.meaning);
  }
  // The load 0xFF5678 has bit 23 set, so it reads as 0xFF5678 - 0x1000000 = -43400. The read sends
  // the 32-bit form 0xFFFF5678 as 78 56 FF FF.
  const Frame read = d.Feed(Bytes{0x01}).frames.at(0);
  EXPECT_EQ(Describe(read),
            "01  read count -> -43400  => 78 56 FF FF at 19200");
}

// --- Count, compare and CTS -------------------------------------------------

TEST(CounterDevice, PresetAndCompareReadTheRegisterAsSigned24Bits) {
  // The register keeps the low 24 bits, and the count and compare value sign-extend bit 23. So
  // 0x7FFFFF is the largest value and 0x800000 reads as -8388608.
  struct Case {
    std::int32_t value;
    std::uint32_t reg;
    std::int32_t as_count;
  } cases[] = {
      {0x123456, 0x123456, 0x123456},
      {0x12345678, 0x345678, 0x345678},  // bits 24-31 are not sent
      {-100, 0xFFFF9C, -100},
      {-1, 0xFFFFFF, -1},
      {0x7FFFFF, 0x7FFFFF, 8388607},
      {0x800000, 0x800000, -8388608},
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    CounterDevice d;
    // The count starts at 5, which no case expects as its result, so a preset that did nothing
    // would show.
    d.Move(5);
    FeedResult r = d.Feed(Preset(c.value));
    EXPECT_TRUE(r.reply.empty());
    EXPECT_EQ(d.load_register(), c.reg) << c.value;
    EXPECT_EQ(d.count(), c.as_count) << c.value;
    EXPECT_EQ(d.compare_value(), c.as_count) << c.value;
    EXPECT_EQ(d.Feed(Bytes{0x01}).reply, CountBytes(c.as_count)) << c.value;

    // A second device gets the load without the clear and transfer: its compare value changes
    // while its count keeps its 5.
    CounterDevice e;
    e.Move(5);
    e.Feed(Load(c.value));  // CompareSequence: the count stays
    EXPECT_EQ(e.compare_value(), c.as_count) << c.value;
    EXPECT_EQ(e.count(), 5) << c.value;
  }
}

TEST(CounterDevice, CtsIsOnWhileTheCountIsAtOrPastTheCompareValue) {
  struct Case {
    std::int32_t count, compare;
    bool cts;
  } cases[] = {
      {0, 0, true},
      {99, 100, false},
      {100, 100, true},
      {101, 100, true},
      {0, -1, true},
      {-2, -1, false},
      {-1, -1, true},
      {-100, 5, false},
      {8388607, 8388607, true},
      {-8388608, -8388608, true},
  };
  for (const Case& c : cases) {
    CounterDevice d;
    // The preset sets count and compare to the same value, then the load moves the compare value
    // alone to the case's value.
    d.Feed(Preset(c.count));
    d.Feed(Load(c.compare));
    EXPECT_EQ(d.count(), c.count);
    // The comparison is signed: a count of -2 against a compare value of -1 leaves CTS off, while
    // 0 against -1 turns it on.
    EXPECT_EQ(d.cts(), c.cts) << c.count << " vs " << c.compare;
  }
  CounterDevice d;
  EXPECT_TRUE(d.cts()) << "power-on: 0 >= 0";
}

TEST(CounterDevice, TheEncoderCountsTimesTheMultiplierEitherWay) {
  struct Case {
    std::uint8_t control;
    int multiplier;
    std::int64_t edges;
    std::int32_t count;
  } cases[] = {
      {0xC0, 0, 5, 0},  {0xC0, 0, -5, 0},  {0xC1, 1, 5, 5},  {0xC1, 1, -7, -7},
      {0xC2, 2, 5, 10}, {0xC2, 2, -3, -6}, {0xC3, 4, 5, 20}, {0xC3, 4, -3, -12},
  };
  // Codes 0xC0 to 0xC3 select multipliers 0, 1, 2 and 4. Each edge adds the multiplier with its
  // sign, so -3 edges at 4 give -12.
  for (const Case& c : cases) {
    CounterDevice d;
    // From another multiplier, so that a control byte left unheeded shows.
    const std::uint8_t other = c.control == 0xC0 ? 0xC3 : 0xC0;
    d.Feed(Bytes{0x66, other});
    EXPECT_EQ(d.Feed(Bytes{0x66, c.control}).reply, Bytes{kAcknowledge});
    EXPECT_EQ(d.multiplier(), c.multiplier);
    d.Move(c.edges);
    EXPECT_EQ(d.count(), c.count) << int(c.control) << " " << c.edges;
  }
  CounterDevice d;
  EXPECT_EQ(d.multiplier(), 1) << "power-on";
}

TEST(CounterDevice, TheCountWrapsAroundAt32Bits) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  CounterDevice d;
  // The count is kept modulo 2^32: one edge past kMax gives kMin, and one edge back returns to
  // kMax.
  d.Move(kMax);
  d.Move(1);
  EXPECT_EQ(d.count(), kMin);
  d.Move(-1);
  EXPECT_EQ(d.count(), kMax);
  d.Move((std::int64_t{1} << 32) + 2);  // a whole turn and two edges
  EXPECT_EQ(d.count(), kMin + 1);
  // The largest moves, times 4: four edges short of whole turns, and four
  // past them.
  d.Feed(Bytes{0x66, 0xC3});
  // (2^63 - 1) edges times 4 is 2^65 - 4, which is -4 modulo 2^32, so kMin + 1 - 4 wraps to kMax -
  // 2.
  d.Move(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(d.count(), kMax - 2);
  d.Move(std::numeric_limits<std::int64_t>::min() + 1);
  // -(2^63 - 1) times 4 is +4 modulo 2^32, so kMax - 2 + 4 wraps to kMin + 1, which is sent as 01
  // 00 00 80.
  EXPECT_EQ(d.count(), kMin + 1);
  EXPECT_EQ(d.Feed(Bytes{0x01}).reply, (Bytes{0x01, 0x00, 0x00, 0x80}));
}

TEST(CounterDevice, AnIndexPulseClearsTheCountOnlyWhileIndexIsOn) {
  CounterDevice d;
  d.Move(40);
  d.IndexPulse();
  EXPECT_EQ(d.count(), 40) << "index is off at power-on";
  EXPECT_EQ(d.Feed(Bytes{0x88}).reply, Bytes{kIndexOnReply});
  EXPECT_TRUE(d.index_enabled());
  d.IndexPulse();
  EXPECT_EQ(d.count(), 0);
  d.Move(3);
  // After 0x99 a pulse is ignored again, so the 3 edges counted since the clear remain.
  EXPECT_EQ(d.Feed(Bytes{0x99}).reply, Bytes{kIndexOffReply});
  d.IndexPulse();
  EXPECT_EQ(d.count(), 3);
}

TEST(CounterDevice, ALoadSurvivesFramesInBetweenAndClearCountClears) {
  CounterDevice d;
  d.Move(9);
  // A read, answered with the count 9, and a ping fall between the data bytes. The load still
  // collects 0x21, 0x43 and 0x65 in order.
  FeedResult r =
      d.Feed(Bytes{0x66, 0x01, 0x44, 0x21, 0x01, 0x44, 0x43, 0x41, 0x44, 0x65});
  EXPECT_EQ(d.load_register(), 0x654321u);
  EXPECT_EQ(r.reply, (Bytes{9, 0, 0, 0, kPingReply}));
  // load_bytes_due() reaches 0 once the third data byte is taken.
  EXPECT_EQ(d.load_bytes_due(), 0);
  d.Feed(Bytes{0x44, 0x99});  // the load is over
  EXPECT_EQ(d.load_register(), 0x654321u);
  d.Feed(Bytes{0x66, 0x04});
  EXPECT_EQ(d.count(), 0);
}

// --- Speed ------------------------------------------------------------------

TEST(CounterDevice, ASpeedCommandIsAnsweredAtTheOldSpeedThenTaken) {
  struct Case {
    std::uint8_t code;
    std::uint32_t baud;                 // the device's speed afterwards
    std::optional<std::uint32_t> name;  // the speed that the code names
  };
  // The known codes come from the oracle's speed table, each naming its own speed. The unknown
  // codes expect the power-on 9600 to stay.
  std::vector<Case> cases;
  for (const test::oracle::Speed& s : test::oracle::kSpeeds) {
    cases.push_back({s.code, s.speed, s.speed});
  }
  // Unknown: the speed is kept.
  for (std::uint8_t unknown : {0x02, 0xFF, 0x16}) {
    cases.push_back({unknown, 9600, {}});
  }
  for (const Case& c : cases) {
    CounterDevice d;
    EXPECT_EQ(d.baud(), test::oracle::kOpeningSpeed);
    // A ping follows the speed command in the same feed, so its reply shows which speed is in
    // force once the command has been answered.
    FeedResult r = d.Feed(Bytes{0x77, c.code, 0x41});
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0].reply, Bytes{kAcknowledge});
    // The speed command's acknowledge goes out at the old 9600, and only the next frame's reply
    // uses the new speed.
    EXPECT_EQ(r.frames[0].reply_baud, 9600u) << int(c.code);
    EXPECT_EQ(r.frames[1].reply_baud, c.baud) << int(c.code);
    EXPECT_EQ(d.baud(), c.baud);
    EXPECT_EQ(CounterDevice::BaudOfSpeedCode(c.code), c.name) << int(c.code);
  }
  // An unknown code keeps a speed other than the power-on one too.
  CounterDevice d;
  // 0x11 selects 19200, so the unknown 0x42 after it must keep 19200 rather than fall back to
  // 9600.
  d.Feed(Bytes{0x77, 0x11});
  EXPECT_EQ(d.Feed(Bytes{0x77, 0x42}).reply, Bytes{kAcknowledge});
  EXPECT_EQ(d.baud(), 19200u);
}

// --- Faults -----------------------------------------------------------------

TEST(CounterDevice, FaultsChangeTheRepliesButNotWhatTheDeviceDoes) {
  // A read of 258, an index-on, a clear and a ping, under each fault.
  const Bytes stream = {0x01, 0x88, 0x66, 0x04, 0x41};
  // Without faults, the read answers 02 01 00 00, the index-on and the ping answer one byte each,
  // and the clear answers nothing. A short_reply of 2 cuts each frame's reply to its first two
  // bytes at most.
  struct Case {
    const char* what;
    Faults faults;
    Bytes reply;
  } cases[] = {
      {"none", {}, {0x02, 0x01, 0, 0, 0x45, 0x34}},
      {"silent", {.silent = true}, {}},
      {"echo", {.echo = true}, stream},
      {"short 2", {.short_reply = 2}, {0x02, 0x01, 0x45, 0x34}},
      {"short 0", {.short_reply = 0}, {}},
      // Timing is the transports' job: the model's replies stay.
      {"late", {.late_ns = 5'000'000}, {0x02, 0x01, 0, 0, 0x45, 0x34}},
      {"chatter", {.chatter = true}, {0x02, 0x01, 0, 0, 0x45, 0x34}},
  };
  for (const Case& c : cases) {
    CounterDevice d;
    d.Move(258);
    d.set_faults(c.faults);
    FeedResult r = d.Feed(stream);
    EXPECT_EQ(r.reply, c.reply) << c.what;
    // Whatever the fault, the index-on and the clear still act, so the index stays enabled and the
    // count ends at 0.
    EXPECT_TRUE(d.index_enabled()) << c.what;
    EXPECT_EQ(d.count(), 0) << c.what;
    // Each frame's own reply, joined in order, must equal the feed's reply. Faults therefore apply
    // frame by frame, and the trace shows what was sent.
    Bytes traced;
    for (const Frame& f : r.frames) {
      traced.insert(traced.end(), f.reply.begin(), f.reply.end());
    }
    EXPECT_EQ(traced, c.reply) << c.what;
  }
}

TEST(CounterDevice, AnEchoGoesBackAsEachByteComes) {
  CounterDevice d;
  d.set_faults({.echo = true});
  // With echo on, each byte comes back as it arrives, before its frame is complete.
  ByteResult first = d.FeedByte(0x77);
  EXPECT_EQ(first.reply, Bytes{0x77});
  EXPECT_FALSE(first.frame);
  ByteResult second = d.FeedByte(0x11);
  EXPECT_EQ(second.reply, Bytes{0x11});
  ASSERT_TRUE(second.frame);
  // The completed frame's reply is the whole echoed frame, and the speed command still takes
  // effect: 0x11 gives 19200.
  EXPECT_EQ(second.frame->reply, (Bytes{0x77, 0x11}));
  EXPECT_EQ(d.baud(), 19200u);
}

}  // namespace
}  // namespace pelcor::sim
