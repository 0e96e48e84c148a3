// Telnet with the COM-PORT-OPTION, byte by byte: what a client sends, and
// how a server's stream splits into data and commands however it arrives.
// The expected bytes are written out from RFC 854 and RFC 2217.
#include "platform/rfc2217.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelcor::test {
namespace {

using namespace pelcor::os::rfc2217;
using Bytes = std::vector<std::uint8_t>;

TEST(Rfc2217Client, DataGoesWithEach0xFFDoubled) {
  const struct {
    Bytes in, out;
  } cases[] = {
      {{}, {}},
      {{0x01, 0x00, 0xFE}, {0x01, 0x00, 0xFE}},
      {{0xFF}, {0xFF, 0xFF}},
      {{0x41, 0xFF, 0xFF, 0x42}, {0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0x42}},
  };
  for (const auto& c : cases) {
    std::uint8_t out[16];
    const std::size_t n = EscapeData(c.in.data(), c.in.size(), out);
    EXPECT_LE(n, EscapedRoom(c.in.size()));
    EXPECT_EQ(Bytes(out, out + n), c.out);
  }
  // All 0xFF fills the room exactly.
  const Bytes all(5, 0xFF);
  std::uint8_t out[16];
  EXPECT_EQ(EscapeData(all.data(), all.size(), out), EscapedRoom(all.size()));
}

TEST(Rfc2217Client, CommandsAreWholeSubnegotiations) {
  std::uint8_t speed[4];
  const auto command = [](std::uint8_t code, Bytes value) {
    std::uint8_t out[kCommandRoom];
    const std::size_t n = ComPortCommand(code, value.data(), value.size(), out);
    return Bytes(out, out + n);
  };
  BaudRateValue(9600, speed);
  EXPECT_EQ(
      command(kSetBaudRate, Bytes(speed, speed + 4)),
      (Bytes{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0}));
  BaudRateValue(115200, speed);
  EXPECT_EQ(
      command(kSetBaudRate, Bytes(speed, speed + 4)),
      (Bytes{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0}));
  BaudRateValue(0x01020304, speed);  // each byte in its place
  EXPECT_EQ(
      command(kSetBaudRate, Bytes(speed, speed + 4)),
      (Bytes{0xFF, 0xFA, 0x2C, 0x01, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xF0}));
  // 65280 bit/s has a 0xFF byte, doubled inside the subnegotiation.
  BaudRateValue(65280, speed);
  EXPECT_EQ(command(kSetBaudRate, Bytes(speed, speed + 4)),
            (Bytes{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF,
                   0xF0}));
  // Every other command and value, by its number in RFC 2217. A server's
  // notice is the client's command plus 100.
  const struct {
    std::uint8_t command, value;
    std::uint8_t on_wire[2];
  } numbered[] = {
      {kSetDataSize, 8, {0x02, 0x08}},
      {kSetParity, kParityNone, {0x03, 0x01}},
      {kSetParity, kParityOdd, {0x03, 0x02}},
      {kSetParity, kParityEven, {0x03, 0x03}},
      {kSetParity, kParityMark, {0x03, 0x04}},
      {kSetParity, kParitySpace, {0x03, 0x05}},
      {kSetStopSize, kOneStopBit, {0x04, 0x01}},
      {kSetStopSize, kTwoStopBits, {0x04, 0x02}},
      {kSetStopSize, kOneAndHalfStopBits, {0x04, 0x03}},
      {kSetControl, kNoFlowControl, {0x05, 0x01}},
      {kSetControl, kDtrOn, {0x05, 0x08}},
      {kSetControl, kDtrOff, {0x05, 0x09}},
      {kSetControl, kRtsOn, {0x05, 0x0B}},
      {kSetControl, kRtsOff, {0x05, 0x0C}},
      {kSetModemStateMask, kModemCts, {0x0B, 0x10}},
      {kPurgeData, kPurgeReceived, {0x0C, 0x01}},
      {kPurgeData, kPurgeToSend, {0x0C, 0x02}},
      {kPurgeData, kPurgeBoth, {0x0C, 0x03}},
      {kNotifyModemState + kFromServer, kModemCts, {0x6B, 0x10}},
  };
  for (const auto& c : numbered) {
    EXPECT_EQ(command(c.command, {c.value}),
              (Bytes{0xFF, 0xFA, 0x2C, c.on_wire[0], c.on_wire[1], 0xFF, 0xF0}))
        << int{c.command} << " " << int{c.value};
  }
  // The longest command, all 0xFF, fills its room exactly.
  EXPECT_EQ(command(kSetBaudRate, {0xFF, 0xFF, 0xFF, 0xFF}).size(),
            kCommandRoom);
  const struct {
    std::uint8_t verb;
    Bytes on_wire;
  } verbs[] = {{kWill, {0xFF, 0xFB, 0x2C}},
               {kWont, {0xFF, 0xFC, 0x2C}},
               {kDo, {0xFF, 0xFD, 0x2C}},
               {kDont, {0xFF, 0xFE, 0x2C}}};
  for (const auto& v : verbs) {
    std::uint8_t out[3];
    ASSERT_EQ(Negotiation(v.verb, kComPortOption, out), 3u);
    EXPECT_EQ(Bytes(out, out + 3), v.on_wire);
  }
  std::uint8_t out[3];
  ASSERT_EQ(Negotiation(kDo, kBinary, out), 3u);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{0xFF, 0xFD, 0x00}));

  const std::uint8_t answered[4] = {0x00, 0x01, 0xC2, 0x00};
  EXPECT_EQ(BaudRateOf(answered), 115200u);
  const std::uint8_t high[4] = {0x80, 0x00, 0x00, 0x01};
  EXPECT_EQ(BaudRateOf(high), 0x80000001u);
}

// What a reader gave: its data, and each command written as text.
struct Heard : CommandListener {
  void OnCommand(const Command& c) override {
    std::string text = c.kind == Command::kOption ? "option " : "com-port ";
    if (c.kind == Command::kOption) text += std::to_string(c.verb) + " ";
    text += std::to_string(c.code);
    for (int i = 0; i < c.size; ++i) text += " " + std::to_string(c.value[i]);
    if (c.overlong) text += " (overlong)";
    commands.push_back(text);
  }
  Bytes data;
  std::vector<std::string> commands;
};

Heard ReadInPieces(const Bytes& stream, std::size_t piece) {
  Heard heard;
  Reader reader;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const std::size_t size = std::min(piece, stream.size() - at);
    std::uint8_t data[64];
    const std::size_t n = reader.Take(stream.data() + at, size, data, heard);
    heard.data.insert(heard.data.end(), data, data + n);
  }
  return heard;
}

TEST(Rfc2217Reader, DataAndCommandsComeApartHoweverTheStreamIsCut) {
  const Bytes stream = {
      'a',  'b',  0xFF, 0xFF, 'c',         // a doubled 0xFF is data
      0xFF, 0xFD, 0x2C,                    // DO COM-PORT-OPTION
      0xFF, 0xFB, 0x00,                    // WILL BINARY
      0xFF, 0xFC, 0x01, 0xFF, 0xFE, 0x03,  // WONT ECHO, DONT SGA
      0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0,  // 9600
      'd',  0xFF, 0xF1,                                            // NOP
      0xFF, 0xFA, 0x2C, 0x6B, 0x10, 0xFF, 0xF0,  // modem state: CTS
      0xFF, 0xFA, 0x18, 0x01, 0xFF, 0xF0,        // another option's
      0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF,
      0xF0, 0xFF, 0xFA, 0x2C, 0xFF, 0xF0,  // no command at all
      'e'};
  const Bytes data = {'a', 'b', 0xFF, 'c', 'd', 'e'};
  const std::vector<std::string> commands = {"option 253 44",
                                             "option 251 0",
                                             "option 252 1",
                                             "option 254 3",
                                             "com-port 101 0 0 37 128",
                                             "com-port 107 16",
                                             "com-port 101 0 0 255 0"};
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    const Heard heard = ReadInPieces(stream, piece);
    EXPECT_EQ(heard.data, data) << "pieces of " << piece;
    EXPECT_EQ(heard.commands, commands) << "pieces of " << piece;
  }
}

TEST(Rfc2217Reader, AHostileServerGetsBoundedMemoryAndCannotHideData) {
  // A value far past four bytes: four kept, the rest dropped.
  Bytes overlong = {0xFF, 0xFA, 0x2C, 0x65, 1, 2, 3, 4};
  overlong.insert(overlong.end(), 10000, 0x55);
  overlong.insert(overlong.end(), {0xFF, 0xF0, 'z'});
  Heard heard = ReadInPieces(overlong, 7);
  EXPECT_EQ(heard.commands,
            std::vector<std::string>{"com-port 101 1 2 3 4 (overlong)"});
  EXPECT_EQ(heard.data, Bytes{'z'});

  // A subnegotiation broken off by another command: what it had is
  // delivered, and the command after it is read as one.
  heard =
      ReadInPieces({0xFF, 0xFA, 0x2C, 0x6B, 0x10, 0xFF, 0xFD, 0x01, 'y'}, 1);
  EXPECT_EQ(heard.commands,
            (std::vector<std::string>{"com-port 107 16", "option 253 1"}));
  EXPECT_EQ(heard.data, Bytes{'y'});
  heard = ReadInPieces({0xFF, 0xFA, 0x2C, 0x6B, 0x10, 0xFF, 'x', 'y'}, 3);
  EXPECT_EQ(heard.commands, std::vector<std::string>{"com-port 107 16"});
  EXPECT_EQ(heard.data, Bytes{'y'});  // IAC 'x' is a command without meaning
}

}  // namespace
}  // namespace pelcor::test
