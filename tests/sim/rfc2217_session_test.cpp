// The simulated RFC 2217 serial device server's Telnet side, byte for
// byte: its option negotiation and its answer to each COM-PORT command, as
// a raw client sees them.
#include <string>
#include <vector>

#include "rfc2217_client.h"

namespace pelcor::sim::rfc2217_test {
namespace {

TEST_F(Rfc2217DeviceTest, NegotiatesItsOwnOptionsAndDeclinesOthersOnce) {
  struct Step {
    Bytes sent, answer;
  };
  const Step steps[] = {
      // A COM-PORT command before the option is agreed is dropped.
      {kAskSpeed + kWillComPort, kDoComPort},
      {{0xFF, 0xFB, 0x00}, {0xFF, 0xFD, 0x00}},  // WILL BINARY: DO
      {{0xFF, 0xFD, 0x00}, {0xFF, 0xFB, 0x00}},  // DO BINARY: WILL
      // Asked again: no answer, so the next one comes first.
      {kWillComPort + Bytes{0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00} + kAskSpeed,
       kSpeed9600},
      {{0xFF, 0xFB, 0x05}, {0xFF, 0xFE, 0x05}},  // WILL 5: DONT
      {{0xFF, 0xFD, 0x01}, {0xFF, 0xFC, 0x01}},  // DO 1: WONT
      {{0xFF, 0xFD, 0x2C}, {0xFF, 0xFC, 0x2C}},  // it is no client
      {Bytes{0xFF, 0xFB, 0x05, 0xFF, 0xFD, 0x01, 0xFF, 0xFC, 0x05} + kAskSpeed,
       kSpeed9600},
      {{0xFF, 0xFC, 0x00}, {0xFF, 0xFE, 0x00}},  // WONT BINARY: DONT
      {{0xFF, 0xFE, 0x00}, {0xFF, 0xFC, 0x00}},  // DONT BINARY: WONT
      {{0xFF, 0xFC, 0x2C}, {0xFF, 0xFE, 0x2C}},  // WONT COM-PORT: DONT
      {kAskSpeed + kWillComPort, kDoComPort},    // dropped again until agreed
  };
  for (const Step& s : steps) {
    client_->Send(s.sent);
    EXPECT_EQ(client_->Read(s.answer.size()), s.answer);
  }
  client_->Send(kAskSpeed);
  EXPECT_EQ(client_->Read(kSpeed9600.size()), kSpeed9600);
}

// One COM-PORT command on a fresh session and its answer, then a speed
// query whose answer must come next.
struct AnswerCase {
  const char* name;
  Bytes sent, answer, speed_after;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class Rfc2217AnswerTest : public Rfc2217DeviceTest,
                          public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Rfc2217AnswerTest, AnswersWithItsSetting) {
  const AnswerCase& c = GetParam();
  client_->Agree();
  client_->Send(c.sent + kAskSpeed);
  // Its answer, then the query's: nothing else between.
  const Bytes expected = c.answer + c.speed_after;
  EXPECT_EQ(client_->Read(expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Rfc2217AnswerTest,
    ::testing::Values(
        AnswerCase{"SpeedQuery", Sb({0x01, 0, 0, 0, 0}), kSpeed9600,
                   kSpeed9600},
        AnswerCase{"Speed19200", Sb({0x01, 0, 0, 0x4B, 0}), kSpeed19200,
                   kSpeed19200},
        AnswerCase{"Speed115200", Sb({0x01, 0, 0x01, 0xC2, 0}),
                   Sb({0x65, 0x00, 0x01, 0xC2, 0x00}),
                   Sb({0x65, 0x00, 0x01, 0xC2, 0x00})},
        AnswerCase{"SpeedNotTheDevicesKept", Sb({0x01, 0, 0, 0x01, 0x2C}),
                   kSpeed9600, kSpeed9600},
        AnswerCase{"SpeedValueTooShort", Sb({0x01, 0, 0x4B}), kSpeed9600,
                   kSpeed9600},
        AnswerCase{"DataSizeQuery", Sb({0x02, 0}), Sb({0x66, 8}), kSpeed9600},
        AnswerCase{"DataSize7", Sb({0x02, 7}), Sb({0x66, 7}), kSpeed9600},
        AnswerCase{"DataSizeInvalid", Sb({0x02, 9}), Sb({0x66, 8}), kSpeed9600},
        AnswerCase{"ParityQuery", Sb({0x03, 0}), Sb({0x67, 1}), kSpeed9600},
        AnswerCase{"ParityEven", Sb({0x03, 3}), Sb({0x67, 3}), kSpeed9600},
        AnswerCase{"StopSizeQuery", Sb({0x04, 0}), Sb({0x68, 1}), kSpeed9600},
        AnswerCase{"StopSizeTwo", Sb({0x04, 2}), Sb({0x68, 2}), kSpeed9600},
        AnswerCase{"FlowQuery", Sb({0x05, 0}), Sb({0x69, 1}), kSpeed9600},
        AnswerCase{"FlowHardware", Sb({0x05, 3}), Sb({0x69, 3}), kSpeed9600},
        AnswerCase{"BreakQuery", Sb({0x05, 4}), Sb({0x69, 6}), kSpeed9600},
        AnswerCase{"DtrQuery", Sb({0x05, 7}), Sb({0x69, 8}), kSpeed9600},
        AnswerCase{"DtrOff", Sb({0x05, 9}), Sb({0x69, 9}), kSpeed9600},
        AnswerCase{"RtsQuery", Sb({0x05, 10}), Sb({0x69, 11}), kSpeed9600},
        AnswerCase{"RtsOff", Sb({0x05, 12}), Sb({0x69, 12}), kSpeed9600},
        AnswerCase{"InboundFlowQuery", Sb({0x05, 13}), Sb({0x69, 14}),
                   kSpeed9600},
        AnswerCase{"LineStateMask", Sb({0x0A, 0x00}), Sb({0x6E, 0x00}),
                   kSpeed9600},
        // Then the state at once: DSR on, CTS on (count 0 >= compare 0).
        AnswerCase{"ModemStateMaskAll", Sb({0x0B, 0xFF, 0xFF}),
                   Sb({0x6F, 0xFF, 0xFF}) + Sb({0x6B, 0x30}), kSpeed9600},
        AnswerCase{"ModemStateMaskCts", Sb({0x0B, 0x10}),
                   Sb({0x6F, 0x10}) + Sb({0x6B, 0x10}), kSpeed9600},
        AnswerCase{"PurgeReceived", Sb({0x0C, 1}), Sb({0x70, 1}), kSpeed9600},
        AnswerCase{"PurgeToSend", Sb({0x0C, 2}), Sb({0x70, 2}), kSpeed9600},
        AnswerCase{"PurgeBoth", Sb({0x0C, 3}), Sb({0x70, 3}), kSpeed9600},
        AnswerCase{"SignatureUnanswered", Sb({0x00}), {}, kSpeed9600},
        AnswerCase{
            "ModemStateFromClientIgnored", Sb({0x07, 0x30}), {}, kSpeed9600}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelcor::sim::rfc2217_test
