// Network ports of the POSIX backend against a scripted serial device server
// on 127.0.0.1: the negotiation and every command byte for byte, data with
// 0xFF doubled, the modem lines as the server reports them, a speed the
// server would not make, purges, and servers that go away, refuse, say
// nothing or misbehave. The expected bytes are written out from RFC 2217.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial.h"
#include "pty_support.h"
#include "scripted_server.h"

namespace pelcor::test {
namespace {

using namespace pelcor::os;
using Bytes = std::vector<std::uint8_t>;

constexpr COMMTIMEOUTS kLinkTimeouts = {10, 2, 10, 2, 10};

DCB LibraryDcb() {
  DCB d{};
  d.BaudRate = 9600;
  d.ByteSize = 8;
  return d;
}

// The usual script with one change.
using Script = ScriptedServer::Script;
Script With(const std::function<void(Script&)>& change) {
  Script script;
  change(script);
  return script;
}

HANDLE OpenAt(const std::string& url) {
  PointPortAt(1, url);
  return CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                     OPEN_EXISTING, 0, 0);
}

// COM1 opened on a scripted server as the library opens it.
class NetPortTest : public ::testing::Test {
 protected:
  void Open(Script script = {}) {
    server_ = std::make_unique<ScriptedServer>(script);
    h_ = OpenAt(server_->url());
    ASSERT_NE(h_, INVALID_HANDLE_VALUE) << std::strerror(errno);
    DCB d = LibraryDcb();
    ASSERT_TRUE(SetCommState(h_, &d)) << std::strerror(errno);
    COMMTIMEOUTS t = kLinkTimeouts;
    ASSERT_TRUE(SetCommTimeouts(h_, &t));
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  std::string Read(DWORD size) {
    std::string got(size, '\0');
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h_, got.data(), size, &n, nullptr));
    got.resize(n);
    return got;
  }

  std::unique_ptr<ScriptedServer> server_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

TEST_F(NetPortTest, OpeningNegotiatesAndTheSettingsGoAsCommands) {
  Open();
  const Bytes heard = server_->Heard();
  // WILL COM-PORT-OPTION, WILL BINARY, DO BINARY, then the modem mask.
  const Bytes opening = {0xFF, 0xFB, 0x2C, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00};
  ASSERT_GE(heard.size(), opening.size());
  EXPECT_EQ(Bytes(heard.begin(), heard.begin() + 9), opening);
  // 9600 bit/s, 8 bits, no parity, one stop bit, no flow control, DTR and
  // RTS off.
  EXPECT_EQ(server_->Commands(),
            (std::vector<std::string>{"11 255", "1 0 0 37 128", "2 8", "3 1",
                                      "4 1", "5 1", "5 9", "5 12"}));
}

TEST_F(NetPortTest, DataGoesWith0xFFDoubledAndComesBackWhole) {
  Open();
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h_,
                        "A\xFF"
                        "B",
                        3, &n, nullptr));
  EXPECT_EQ(n, 3u);
  for (int i = 0; i < 100 && server_->Data().size() < 3; ++i) usleep(10'000);
  EXPECT_EQ(server_->Data(), (Bytes{'A', 0xFF, 'B'}));
  const Bytes heard = server_->Heard();
  EXPECT_EQ(Bytes(heard.end() - 4, heard.end()), (Bytes{'A', 0xFF, 0xFF, 'B'}));

  // The device's reply, with a doubled 0xFF and a modem-state notice
  // between its bytes.
  server_->Send(
      {0x01, 0xFF, 0xFF, 0xFF, 0xFA, 0x2C, 0x6B, 0x10, 0xFF, 0xF0, 0x03});
  usleep(20'000);
  EXPECT_EQ(Read(3), std::string("\x01\xFF\x03", 3));
  DWORD status = 0;
  ASSERT_TRUE(GetCommModemStatus(h_, &status));
  EXPECT_EQ(status, MS_CTS_ON);
}

TEST_F(NetPortTest, AReadWaitsItsTimeoutsWhenNothingComes) {
  Open();
  const double start = NowMs();
  EXPECT_EQ(Read(1), "");
  const double waited = NowMs() - start;
  EXPECT_GE(waited, 12.0);  // 2 + 10 ms
  EXPECT_LT(waited, 12.0 + 500);
}

TEST_F(NetPortTest, ASpeedTheServerDidNotMakeIsRefused) {
  Open(With([](Script& s) { s.makes_speed = 9600; }));
  DCB d = LibraryDcb();
  d.BaudRate = 19200;
  errno = 0;
  EXPECT_FALSE(SetCommState(h_, &d));
  EXPECT_EQ(GetLastError(), DWORD{EINVAL});
  DCB now{};
  ASSERT_TRUE(GetCommState(h_, &now));
  EXPECT_EQ(now.BaudRate, 9600u);
}

TEST_F(NetPortTest, APurgeAsksTheServerAndDropsWhatCameBefore) {
  Open();
  server_->Send({'o', 'l', 'd'});
  usleep(20'000);
  ASSERT_TRUE(PurgeComm(h_, PURGE_RXCLEAR));
  EXPECT_EQ(server_->Commands().back(), "12 1");
  EXPECT_EQ(Read(3), "");
  ASSERT_TRUE(PurgeComm(h_, 0x0004 | PURGE_RXCLEAR));
  EXPECT_EQ(server_->Commands().back(), "12 3");
}

TEST_F(NetPortTest, AServerThatGoesAwayIsAPortThatIsGone) {
  Open();
  server_->Hangup();
  usleep(20'000);
  const double start = NowMs();
  errno = 0;
  char c;
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(h_, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD{EIO});
  DCB d{};
  EXPECT_FALSE(GetCommState(h_, &d));
  EXPECT_EQ(GetLastError(), DWORD{EIO});
  EXPECT_LT(NowMs() - start, 500.0);
}

TEST(NetPortOpen, ServersThatRefuseOrSayNothingAreNotPorts) {
  // Text from a server of another kind, and then nothing: no agreement
  // comes, and the port gives up when the connection's bound runs out.
  const std::string text = "HTTP/1.1 400 Bad Request\r\n\r\n";
  struct Case {
    const char* what;
    ScriptedServer::Script script;
    DWORD error;
    double least_ms;
  };
  const Case cases[] = {
      {"refuses the COM-PORT-OPTION", With([](Script& s) { s.agree = false; }),
       EINVAL, 0},
      {"never answers", With([&](Script& s) {
         s.answer = false;
         s.greeting.assign(text.begin(), text.end());
       }),
       ETIMEDOUT, 2000},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.script);
    const double start = NowMs();
    errno = 0;
    EXPECT_EQ(OpenAt(server.url()), INVALID_HANDLE_VALUE) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_GE(NowMs() - start, c.least_ms) << c.what;
    EXPECT_LT(NowMs() - start, 2000.0 + 500) << c.what;
  }
  PointPortAt(1, "rfc2217://127.0.0.1:1");  // nobody listens
  EXPECT_EQ(CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        OPEN_EXISTING, 0, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD{ECONNREFUSED});
  for (const char* bad : {"rfc2217://", "rfc2217://host", "rfc2217://:80",
                          "rfc2217://host:8x", "tcp://[::1]80"}) {
    PointPortAt(1, bad);
    EXPECT_EQ(CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, 0, 0),
              INVALID_HANDLE_VALUE)
        << bad;
    EXPECT_EQ(GetLastError(), DWORD{EINVAL}) << bad;
  }
}

// A hostile server: every option offered and asked for, a hundred times
// over, and a subnegotiation of a megabyte. The port declines each option
// once, keeps four bytes of the subnegotiation, and opens.
TEST_F(NetPortTest, AHostileServerIsAnsweredOnceAndHeldToBoundedMemory) {
  Bytes greeting;
  for (int round = 0; round < 100; ++round) {
    for (int option = 1; option < 256; ++option) {
      if (option == 0x2C) continue;
      for (std::uint8_t verb : {0xFD, 0xFB}) {
        greeting.insert(greeting.end(),
                        {0xFF, verb, static_cast<std::uint8_t>(option)});
      }
    }
  }
  greeting.insert(greeting.end(), {0xFF, 0xFA, 0x2C, 0x65});
  greeting.insert(greeting.end(), 1 << 20, 0x42);
  greeting.insert(greeting.end(), {0xFF, 0xF0});
  Open(With([&](Script& s) { s.greeting = greeting; }));
  // Each of 254 options refused both ways: one WONT and one DONT each.
  const Bytes heard = server_->Heard();
  int declined = 0;
  for (std::size_t i = 0; i + 1 < heard.size(); ++i) {
    if (heard[i] == 0xFF && (heard[i + 1] == 0xFC || heard[i + 1] == 0xFE)) {
      ++declined;
    }
  }
  EXPECT_EQ(declined, 2 * 254);
  EXPECT_EQ(Read(1), "");  // none of it was data
}

// A raw bridge carries the bytes as they are and nothing else: its line
// keeps the speed it has, and it has no modem lines.
TEST_F(NetPortTest, ARawBridgeCarriesBytesAlone) {
  Open(With([](Script& s) { s.raw = true; }));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h_, "A\xFF", 2, &n, nullptr));
  for (int i = 0; i < 100 && server_->Heard().size() < 2; ++i) usleep(10'000);
  EXPECT_EQ(server_->Heard(), (Bytes{'A', 0xFF}));
  server_->Send({0xFF, 0x02});
  usleep(20'000);
  EXPECT_EQ(Read(2), std::string("\xFF\x02", 2));
  DCB d = LibraryDcb();
  d.BaudRate = 19200;
  EXPECT_FALSE(SetCommState(h_, &d));
  EXPECT_EQ(GetLastError(), DWORD{EINVAL});
  DWORD status = 0;
  EXPECT_FALSE(GetCommModemStatus(h_, &status));
  EXPECT_EQ(GetLastError(), DWORD{ENOTTY});
}

}  // namespace
}  // namespace pelcor::test
