// Every frame byte for byte, the code lookups and the count decoder. Each
// frame row is checked twice: as its builder writes it into the transmit
// area, and as the export that sends it puts it on the line, whole, in one
// write. Each count row likewise: decoded, and returned by ReadPosition.
#include "device/frames.h"

#include <climits>
#include <functional>

#include "library_fixture.h"
#include "line_oracle.h"

namespace pelcor::device {
namespace {

using test::Bytes;
using test::Call;

// One frame row: build writes the frame at the start of TransmitArea and returns its length in
// bytes, send makes the export that puts the same frame on port 1, and bytes is the frame both
// must produce.
struct FrameCase {
  const char* name;
  std::function<std::uint32_t()> build;
  std::function<void()> send;  // the export, on port 1
  Bytes bytes;
};

// Multi-byte values go out least significant byte first, each behind a 0x44 byte: 0x12345678
// becomes 78, 56, 34, and its top byte is dropped, so 0x00345678 gives the same frame. INT_MIN is
// 0x80000000, so its low 24 bits are all zero. Setup sends only the low byte of its first argument
// (0x105 gives 05), then all four bytes of the second; -2 is FFFFFFFE, giving FE FF FF FF.
const FrameCase kFrames[] = {
    {"ReadCount",
     [] { return BuildCommand(ReadCountCommand); },
     [] { ReadPosition(1); },
     {0x01}},
    {"Ping", [] { return BuildCommand(PingCommand); }, [] { Ping(1); }, {0x41}},
    {"IndexOn",
     [] { return BuildCommand(IndexOnCommand); },
     [] { EnableIndex(1); },
     {0x88}},
    {"IndexOff",
     [] { return BuildCommand(IndexOffCommand); },
     [] { DisableIndex(1); },
     {0x99}},
    {"Speed19200",
     [] { return BuildSpeedCommand(0x11); },
     [] { ChangeBaud(1, 19200); },
     {0x77, 0x11}},
    {"Speed9600IsNotCodeZero",
     [] { return BuildSpeedCommand(0x12); },
     [] { ChangeBaud(1, 9600); },
     {0x77, 0x12}},
    {"Speed115200",
     [] { return BuildSpeedCommand(0x00); },
     [] { ChangeBaud(1, 115200); },
     {0x77, 0x00}},
    {"Speed1200",
     [] { return BuildSpeedCommand(0x15); },
     [] { ChangeBaud(1, 1200); },
     {0x77, 0x15}},
    {"ClearCount",
     [] { return BuildControlFrame(ClearCount); },
     [] { ResetCounter(1); },
     {0x66, 0x04}},
    {"Multiplier0",
     [] { return BuildControlFrame(0xC0); },
     [] { SetMultiplier(1, 0); },
     {0x66, 0xC0}},
    {"Multiplier1",
     [] { return BuildControlFrame(0xC1); },
     [] { SetMultiplier(1, 1); },
     {0x66, 0xC1}},
    {"Multiplier2",
     [] { return BuildControlFrame(0xC2); },
     [] { SetMultiplier(1, 2); },
     {0x66, 0xC2}},
    {"Multiplier4",
     [] { return BuildControlFrame(0xC3); },
     [] { SetMultiplier(1, 4); },
     {0x66, 0xC3}},
    {"PresetDropsTheTopByte",
     [] { return BuildPresetSequence(0x12345678); },
     [] { SetPosition(1, 0x12345678); },
     {0x66, 0x04, 0x66, 0x01, 0x44, 0x78, 0x44, 0x56, 0x44, 0x34, 0x66, 0x08}},
    {"PresetWithTopByteZeroIsTheSame",
     [] { return BuildPresetSequence(0x00345678); },
     [] { SetPosition(1, 0x00345678); },
     {0x66, 0x04, 0x66, 0x01, 0x44, 0x78, 0x44, 0x56, 0x44, 0x34, 0x66, 0x08}},
    {"PresetMinus1",
     [] { return BuildPresetSequence(-1); },
     [] { SetPosition(1, -1); },
     {0x66, 0x04, 0x66, 0x01, 0x44, 0xFF, 0x44, 0xFF, 0x44, 0xFF, 0x66, 0x08}},
    {"CompareMinus1",
     [] { return BuildCompareSequence(-1); },
     [] { SetCompare(1, -1); },
     {0x66, 0x01, 0x44, 0xFF, 0x44, 0xFF, 0x44, 0xFF}},
    {"Compare0x00ABCDEF",
     [] { return BuildCompareSequence(0x00ABCDEF); },
     [] { SetCompare(1, 0x00ABCDEF); },
     {0x66, 0x01, 0x44, 0xEF, 0x44, 0xCD, 0x44, 0xAB}},
    {"CompareIntMinHasItsLow24BitsZero",
     [] { return BuildCompareSequence(INT_MIN); },
     [] { SetCompare(1, INT_MIN); },
     {0x66, 0x01, 0x44, 0x00, 0x44, 0x00, 0x44, 0x00}},
    {"SetupSendsTheLowByteOf0x105",
     [] { return BuildSetupCommand(0x105, 0x0A0B0C0D); },
     [] { Initialize(1, 0x105, 0x0A0B0C0D); },
     {0x22, 0x05, 0x0D, 0x0C, 0x0B, 0x0A}},
    {"Setup0x1FFAnd258",
     [] { return BuildSetupCommand(0x1FF, 258); },
     [] { Initialize(1, 0x1FF, 258); },
     {0x22, 0xFF, 0x02, 0x01, 0x00, 0x00}},
    {"SetupMinus1AndMinus2",
     [] { return BuildSetupCommand(-1, -2); },
     [] { Initialize(1, -1, -2); },
     {0x22, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}},
};

// Gives each parameterised test the row's name in failure messages.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class FrameTest : public test::LibraryTest,
                  public ::testing::WithParamInterface<FrameCase> {};

// The 0xEE fill marks the area, so a builder that writes past its returned length, or a length
// that is too long, changes the byte at n and fails.
TEST_P(FrameTest, IsBuiltFromTheStartOfTheTransmitArea) {
  std::fill(std::begin(TransmitArea), std::end(TransmitArea), 0xEE);
  const std::uint32_t n = GetParam().build();
  EXPECT_EQ(Bytes(TransmitArea, TransmitArea + n), GetParam().bytes);
  // The bytes behind the frame keep what they held.
  EXPECT_EQ(TransmitArea[n], 0xEE);
}

// Open(1) is needed before the export can reach port 1. No far end is attached, so any reply read
// finds nothing; the row passes only if one WriteFile asks for the whole frame and the line
// receives exactly those bytes.
TEST_P(FrameTest, GoesOnTheLineWholeInOneWriteFromItsExport) {
  Open(1);
  GetParam().send();
  const auto writes = port_.CallsOf(Call::kWriteFile);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].asked, GetParam().bytes.size());
  EXPECT_EQ(line(1).sent, GetParam().bytes);
}

// Test names are the row names, so they must be unique and valid as identifiers.
INSTANTIATE_TEST_SUITE_P(Frames, FrameTest, ::testing::ValuesIn(kFrames),
                         [](const ::testing::TestParamInfo<FrameCase>& info) {
                           return std::string(info.param.name);
                         });

// Every speed in the oracle's table must map to its code. 9601, the sign-flipped -9600, 230400 and
// the int extremes sit next to or beyond the table's speeds and must find no code.
TEST(SpeedCode, HasEightSpeedsAndNoNearbyRow) {
  for (const test::oracle::Speed& s : test::oracle::kSpeeds) {
    EXPECT_EQ(SpeedCode(static_cast<std::int32_t>(s.speed)),
              std::optional<std::uint8_t>(s.code))
        << s.speed;
  }
  for (std::int32_t speed : {300, 0, 9601, -9600, 230400, INT_MIN, INT_MAX}) {
    EXPECT_EQ(SpeedCode(speed), std::nullopt) << speed;
  }
}

// Multiplier 4 takes control byte 0xC3, not 0xC4. Passing 0xC1, itself a control byte, is refused,
// so only the multipliers 0, 1, 2 and 4 are accepted.
TEST(MultiplierControl, HasZeroOneTwoAndFourOnly) {
  const std::pair<std::int32_t, std::optional<std::uint8_t>> cases[] = {
      {0, 0xC0}, {1, 0xC1}, {2, 0xC2}, {4, 0xC3},  {3, {}},
      {5, {}},   {8, {}},   {-1, {}},  {0xC1, {}}, {INT_MIN, {}},
  };
  for (const auto& [multiplier, control] : cases) {
    EXPECT_EQ(MultiplierControl(multiplier), control) << multiplier;
  }
}

// Four reply bytes in the order they arrive, and the count they make.
const std::pair<Bytes, std::int32_t> kCountReplies[] = {
    {{0x2C, 0x01, 0x00, 0x00}, 300},        {{0x64, 0x00, 0x00, 0x00}, 100},
    {{0xFF, 0xFF, 0xFF, 0xFF}, -1},         {{0xFE, 0xFF, 0xFF, 0xFF}, -2},
    {{0x00, 0x00, 0x00, 0x80}, INT_MIN},    {{0xFF, 0xFF, 0xFF, 0x7F}, INT_MAX},
    {{0x78, 0x56, 0x34, 0x12}, 0x12345678},
};

// The first byte is the least significant: 2C 01 00 00 gives 0x0000012C, which is 300. The top
// byte carries the sign, so 00 00 00 80 is 0x80000000, which is INT_MIN.
TEST(DecodeCount, PutsFourBytesTogetherLeastSignificantFirst) {
  for (const auto& [bytes, count] : kCountReplies) {
    EXPECT_EQ(DecodeCount(bytes.data()), count) << count;
  }
}

class ReadPositionTest : public test::LibraryTest {};

// Each loop replaces on_write with a hook that delivers the row's four bytes the moment a write
// ends. The hook stays set, so the hook is the same for every write in that call and every row
// gets a fresh reply.
TEST_F(ReadPositionTest, ReturnsTheCountThatTheReplyBytesMake) {
  Open(1);
  for (const auto& [bytes, count] : kCountReplies) {
    line(1).on_write = [reply = bytes](test::Line& l, std::int64_t at,
                                       const Bytes&) { l.Arrive(at, reply); };
    EXPECT_EQ(ReadPosition(1), count) << count;
  }
}

}  // namespace
}  // namespace pelcor::device
