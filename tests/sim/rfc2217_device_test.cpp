// The simulated device behind its RFC 2217 serial device server: data both
// ways, the compare output as NOTIFY-MODEMSTATE, the line's speed and
// pacing, purges, clients coming and going, and clients that misbehave.
// These touch real time: they bound only what the server promises, with
// generous upper margins.
#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "rfc2217_client.h"

namespace pelcor::sim::rfc2217_test {
namespace {

TEST_F(Rfc2217DeviceTest, DataGoesBothWaysWithIacDoubled) {
  client_->Agree();
  // A set-up frame of 0xFF bytes: each doubled on the way in.
  client_->Send(
      {0x22, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(client_->Read(1), Bytes{0x06});
  EXPECT_EQ(dev_->model()->setup_byte(), 0xFF);
  EXPECT_EQ(dev_->model()->setup_value(), -1);
  // A count of -1 reads as four 0xFF bytes: each doubled on the way out.
  // Count -1 < compare value 0 turns CTS off, which the default mask (all
  // bits) tells first.
  dev_->Move(-1);
  EXPECT_EQ(client_->Read(7), Sb({0x6B, 0x21}));
  client_->Send({0x01});
  EXPECT_EQ(client_->Read(8), Bytes(8, 0xFF));
  ASSERT_TRUE(WaitFrames(2));
  std::lock_guard<std::mutex> lock(m_);
  EXPECT_EQ(frames_[0].bytes, (Bytes{0x22, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(frames_[1].reply, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

// Each change of the compare output after the mask is set, masked.
struct ModemCase {
  const char* name;
  std::uint8_t mask;
  Bytes at_mask, off, on;  // the notices; empty: none
};

void PrintTo(const ModemCase& c, std::ostream* os) { *os << c.name; }

class Rfc2217ModemTest : public Rfc2217DeviceTest,
                         public ::testing::WithParamInterface<ModemCase> {};

TEST_P(Rfc2217ModemTest, NotifiesEachChangeOfTheCompareOutput) {
  const ModemCase& c = GetParam();
  client_->Agree();
  const Bytes mask =
      c.mask == 0xFF ? Bytes{0x0B, 0xFF, 0xFF} : Bytes{0x0B, c.mask};
  const Bytes answer =
      c.mask == 0xFF ? Bytes{0x6F, 0xFF, 0xFF} : Bytes{0x6F, c.mask};
  client_->Send(Sb(mask));
  const Bytes told = Sb(answer) + c.at_mask;
  EXPECT_EQ(client_->Read(told.size()), told);
  // Compare value 5 (StartLoad, three DataFrames): count 0 < 5, CTS off.
  client_->Send({0x66, 0x01, 0x44, 0x05, 0x44, 0x00, 0x44, 0x00});
  // A speed query after it: the notice, if any, comes first.
  ASSERT_TRUE(WaitFrames(4));
  client_->Send(kAskSpeed);
  EXPECT_EQ(client_->Read(c.off.size() + 10), c.off + kSpeed9600);
  // TransferToCount: count 5 >= 5, CTS on.
  client_->Send({0x66, 0x08});
  ASSERT_TRUE(WaitFrames(5));
  client_->Send(kAskSpeed);
  EXPECT_EQ(client_->Read(c.on.size() + 10), c.on + kSpeed9600);
  // The encoder, from this thread: count 4, CTS off.
  dev_->Move(-1);
  EXPECT_EQ(client_->Read(c.off.size()), c.off);
  client_->Send(kAskSpeed);
  EXPECT_EQ(client_->Read(10), kSpeed9600);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, Rfc2217ModemTest,
    ::testing::Values(ModemCase{"All", 0xFF, Sb({0x6B, 0x30}), Sb({0x6B, 0x21}),
                                Sb({0x6B, 0x31})},
                      ModemCase{"CtsOnly", 0x10, Sb({0x6B, 0x10}),
                                Sb({0x6B, 0x00}), Sb({0x6B, 0x10})},
                      ModemCase{"DeltaCtsOnly", 0x01, Sb({0x6B, 0x00}),
                                Sb({0x6B, 0x01}), Sb({0x6B, 0x01})},
                      ModemCase{"DsrOnly", 0x20, Sb({0x6B, 0x20}), {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

class Rfc2217SpeedCheckTest : public Rfc2217DeviceTest {
 protected:
  Rfc2217SpeedCheckTest() { options_.check_speed = true; }
};

TEST_F(Rfc2217SpeedCheckTest, AByteAtAnotherSpeedThanTheDevicesIsLost) {
  client_->Agree();
  client_->Send(Sb({0x01, 0, 0, 0x4B, 0}));  // the PC side at 19200
  EXPECT_EQ(client_->Read(10), kSpeed19200);
  client_->Send({0x41});  // the device runs at 9600
  ASSERT_TRUE(WaitFrames(1));
  client_->Send(Sb({0x01, 0, 0, 0x25, 0x80}) + Bytes{0x01});
  EXPECT_EQ(client_->Read(14), kSpeed9600 + Bytes(4, 0));  // no 0x34

  client_->Send({0x77, 0x11});  // answered at 9600, then the device moves
  EXPECT_EQ(client_->Read(1), Bytes{0x06});
  client_->Send({0x41});  // at 9600 still: lost
  ASSERT_TRUE(WaitFrames(4));
  client_->Send(Sb({0x01, 0, 0, 0x4B, 0}) + Bytes{0x41});
  EXPECT_EQ(client_->Read(11), kSpeed19200 + Bytes{0x34});
  EXPECT_EQ(Kinds(),
            (std::vector<FrameKind>{FrameKind::kLost, FrameKind::kReadCount,
                                    FrameKind::kSpeed, FrameKind::kLost,
                                    FrameKind::kPing}));
}

TEST_F(Rfc2217SpeedCheckTest, AReplyToAPcSideAtAnotherSpeedIsLost) {
  client_->Agree();
  // The acknowledgement leaves at 9600 a second from now; the device runs at
  // 19200 at once, and the PC side follows it long before then.
  dev_->SetFaults({.late_ns = 1'000'000'000});
  client_->Send({0x77, 0x11});
  ASSERT_TRUE(WaitFrames(1));
  client_->Send(Sb({0x01, 0, 0, 0x4B, 0}) + Bytes{0x41});
  EXPECT_EQ(client_->Read(11), kSpeed19200 + Bytes{0x34});  // no 0x06
}

TEST_F(Rfc2217SpeedCheckTest, ASpeedChangeWhileAByteIsOnTheWireGarblesIt) {
  client_->Agree();
  // The ping is still on the wire (1 ms at 9600) when the speed changes.
  client_->Send(Bytes{0x41} + Sb({0x01, 0, 0, 0x4B, 0}));
  EXPECT_EQ(client_->Read(10), kSpeed19200);
  ASSERT_TRUE(WaitFrames(1));
  client_->Send(Sb({0x01, 0, 0, 0x25, 0x80}) + Bytes{0x41});
  EXPECT_EQ(client_->Read(11), kSpeed9600 + Bytes{0x34});
  EXPECT_EQ(Kinds(),
            (std::vector<FrameKind>{FrameKind::kLost, FrameKind::kPing}));
}

TEST_F(Rfc2217DeviceTest, BytesReachTheDeviceAtTheLineRate) {
  client_->Agree();
  client_->Send(Sb({0x01, 0, 0, 0x04, 0xB0}));  // 1200 bit/s: 8.3 ms a byte
  EXPECT_EQ(client_->Read(10), kSpeed1200);
  const auto start = Clock::now();
  client_->Send(Bytes(10, 0x41));
  // Answered at the device's 9600, which the line does not check here.
  EXPECT_EQ(client_->Read(10), Bytes(10, 0x34));
  EXPECT_GE(Clock::now() - start, std::chrono::nanoseconds(10 * 8'333'333));
}

TEST_F(Rfc2217DeviceTest, PurgeDropsTheClientsBytesNotYetAtTheDevice) {
  client_->Agree();
  client_->Send(Sb({0x01, 0, 0, 0x04, 0xB0}));
  EXPECT_EQ(client_->Read(10), kSpeed1200);
  // Ten pings take 83 ms on the wire; the purge comes right behind them.
  // Purging the server's transmit buffer drops them.
  client_->Send(Bytes(10, 0x41) + Sb({0x0C, 0x02}) + Bytes{0x01});
  EXPECT_EQ(client_->Read(11), Sb({0x70, 0x02}) + Bytes(4, 0));
  ASSERT_TRUE(WaitFrames(1));
  EXPECT_EQ(Kinds(), std::vector<FrameKind>{FrameKind::kReadCount});
}

TEST_F(Rfc2217DeviceTest, PurgeDropsTheDevicesBytesNotYetSent) {
  client_->Agree();
  dev_->SetFaults({.late_ns = 1'000'000'000});
  client_->Send({0x41});
  ASSERT_TRUE(WaitFrames(1));  // its answer is due a second from now
  dev_->SetFaults({});
  // Purging the server's receive buffer drops it.
  client_->Send(Sb({0x0C, 0x01}) + Bytes{0x01});
  EXPECT_EQ(client_->Read(11), Sb({0x70, 0x01}) + Bytes(4, 0));  // no 0x34
}

TEST_F(Rfc2217DeviceTest, FaultsShapeTheRepliesAsOnAPseudoTerminal) {
  client_->Agree();
  dev_->SetFaults({.echo = true});
  client_->Send({0x41, 0x66, 0xFF, 0xFF});  // a ping, control 0xFF
  EXPECT_EQ(client_->Read(4), (Bytes{0x41, 0x66, 0xFF, 0xFF}));
  dev_->SetFaults({.silent = true});
  client_->Send({0x41});
  ASSERT_TRUE(WaitFrames(3));
  dev_->SetFaults({.short_reply = 1});
  client_->Send({0x01});
  EXPECT_EQ(client_->Read(1), Bytes{0x00});  // no 0x34 before it
  dev_->SetFaults({.chatter = true, .chatter_byte = 0xFF});
  EXPECT_EQ(client_->Read(6), Bytes(6, 0xFF));  // three bytes, doubled
  dev_->SetFaults({});
}

TEST_F(Rfc2217DeviceTest, OneClientAtATimeAndTheNextGetsAFreshSession) {
  client_->Agree();
  client_->Send({0x66, 0xC2});  // multiplier 2
  EXPECT_EQ(client_->Read(1), Bytes{0x06});
  dev_->Move(3);
  client_->Send(Sb({0x01, 0, 0, 0x4B, 0}));
  EXPECT_EQ(client_->Read(10), kSpeed19200);

  Client second(dev_->port());
  ASSERT_TRUE(second.connected());
  EXPECT_TRUE(second.ClosedByServer());
  EXPECT_NE(ClientEvent(1).find("refused"), std::string::npos)
      << ClientEvent(1);
  client_->Send({0x41});  // the first is still served
  EXPECT_EQ(client_->Read(1), Bytes{0x34});
  client_->Send(kAskSpeed);
  EXPECT_EQ(client_->Read(10), kSpeed19200);

  client_->Close();
  EXPECT_NE(ClientEvent(2).find("closed"), std::string::npos) << ClientEvent(2);
  Client third(dev_->port());
  ASSERT_TRUE(third.connected());
  third.Send(kAskSpeed);  // not agreed yet: dropped
  third.Agree();
  // The PC side is back at 9600; the device kept its count, 3 x 2.
  third.Send(kAskSpeed + Bytes{0x01});
  EXPECT_EQ(third.Read(14), kSpeed9600 + (Bytes{0x06, 0, 0, 0}));
}

TEST_F(Rfc2217DeviceTest, BytesSentJustBeforeTheClientClosedStillArrive) {
  client_->Agree();
  client_->Send(Sb({0x01, 0, 0, 0x04, 0xB0}));  // 1200 bit/s
  EXPECT_EQ(client_->Read(10), kSpeed1200);
  // Compare value 5, then a ping: 75 ms on the wire, and no waiting for
  // them, as a host that closes the port after frames without a reply.
  client_->Send({0x66, 0x01, 0x44, 0x05, 0x44, 0x00, 0x44, 0x00, 0x41});
  client_->Close();
  // The next client, at once: served once they have all arrived.
  Client next(dev_->port());
  ASSERT_TRUE(next.connected());
  next.Agree();
  EXPECT_EQ(Kinds(),
            (std::vector<FrameKind>{FrameKind::kControl, FrameKind::kData,
                                    FrameKind::kData, FrameKind::kData,
                                    FrameKind::kPing}));
  EXPECT_EQ(dev_->model()->compare_value(), 5);
  EXPECT_NE(ClientEvent(1).find("closed"), std::string::npos);
  EXPECT_NE(ClientEvent(2).find("connected"), std::string::npos);
  // The ping's answer went to no one: the next client's first byte from the
  // device is the count it asks for.
  next.Send({0x01});
  EXPECT_EQ(next.Read(4), Bytes(4, 0));
}

TEST_F(Rfc2217DeviceTest, AnswersEachOptionRequestAtMostOnce) {
  Bytes requests, answers;
  for (int round = 0; round < 3; ++round) {
    for (int option = 0; option < 256; ++option) {
      const auto o = static_cast<std::uint8_t>(option);
      requests = requests + Bytes{0xFF, 0xFB, o, 0xFF, 0xFD, o};
      if (round > 0) continue;
      const bool ours = o == 0x00 || o == 0x2C;
      answers = answers +
                Bytes{0xFF, static_cast<std::uint8_t>(ours ? 0xFD : 0xFE), o};
      answers =
          answers +
          Bytes{0xFF, static_cast<std::uint8_t>(o == 0x00 ? 0xFB : 0xFC), o};
    }
  }
  client_->Send(requests + kAskSpeed);
  EXPECT_EQ(client_->Read(answers.size() + 10), answers + kSpeed9600);
}

TEST_F(Rfc2217DeviceTest, AHugeSubnegotiationKeepsNoMoreThanItsValue) {
  client_->Agree();
  // SET-BAUDRATE with a megabyte of value: too long, so the speed stays.
  const Bytes start = {0xFF, 0xFA, 0x2C, 0x01};
  const Bytes value(1 << 20, 0x4B);
  const Bytes end = {0xFF, 0xF0};
  client_->Send(start + value + end + kAskSpeed);
  EXPECT_EQ(client_->Read(20), kSpeed9600 + kSpeed9600);
  EXPECT_TRUE(dev_->running());
}

TEST_F(Rfc2217DeviceTest, AClientThatNeverReadsIsHeldBackNotBuffered) {
  client_->Agree();
  ASSERT_EQ(::fcntl(client_->fd(), F_SETFL, O_NONBLOCK), 0);
  // Each query has a ten-byte answer that the client never reads: the
  // server must stop reading rather than keep the answers.
  Bytes queries;
  for (int i = 0; i < 1000; ++i) queries = queries + kAskSpeed;
  // Far more than the sockets' buffers both ways hold.
  const std::size_t limit = std::size_t{64} << 20;
  std::size_t sent = 0;
  bool held_back = false;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!held_back && sent < limit && Clock::now() < deadline) {
    const ssize_t n =
        ::send(client_->fd(), queries.data(), queries.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p = {client_->fd(), POLLOUT, 0};
      held_back = ::poll(&p, 1, 500) == 0;  // the server stopped reading
      continue;
    }
    ASSERT_GT(n, 0) << errno;
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(held_back) << sent << " bytes sent";
  client_->Close();
  EXPECT_FALSE(ClientEvent(1).empty());  // the server saw it go
  Client next(dev_->port());
  ASSERT_TRUE(next.connected());
  next.Agree();
  next.Send(kAskSpeed);
  EXPECT_EQ(next.Read(10), kSpeed9600);
}

}  // namespace
}  // namespace pelcor::sim::rfc2217_test
