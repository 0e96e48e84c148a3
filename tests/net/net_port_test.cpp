// Network ports of the POSIX backend against a scripted serial device
// server on 127.0.0.1, as the protocol goes: the negotiation and every
// command byte for byte, data with 0xFF doubled both ways, reads as Win32's
// timeouts end them, the modem lines as the server reports them, purges, a
// speed the server would not make, four ports at once, and a server that
// asks for everything. The expected bytes are written out from RFC 2217.
#include <atomic>
#include <thread>

#include "net_fixture.h"
#include "stall_watch.h"

namespace pelcor::test {
namespace {

using namespace pelcor::os;

TEST_F(NetPortTest, OpeningNegotiatesAndTheSettingsGoAsCommands) {
  server_ = std::make_unique<ScriptedServer>(Script{});
  h_ = OpenPortAt(1, server_->url());
  ASSERT_NE(h_, INVALID_HANDLE_VALUE);
  // Before any setting, the port's line is as the server's opens: 9600
  // bit/s, 8 data bits, no parity, one stop bit.
  DCB before{};
  ASSERT_EQ(GetCommState(h_, &before), 1);
  EXPECT_EQ(before.BaudRate, 9600u);
  EXPECT_EQ(before.ByteSize, 8);
  EXPECT_EQ(before.Parity, 0);
  EXPECT_EQ(before.StopBits, 0);

  DCB d = LibraryDcb();
  ASSERT_EQ(SetCommState(h_, &d), 1);
  const Bytes heard = server_->Heard();
  // WILL COM-PORT-OPTION, WILL BINARY, DO BINARY, then the modem mask.
  const Bytes opening = {0xFF, 0xFB, 0x2C, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00,
                         0xFF, 0xFA, 0x2C, 0x0B, 0xFF, 0xFF, 0xFF, 0xF0};
  ASSERT_GE(heard.size(), opening.size());
  EXPECT_EQ(Bytes(heard.begin(), heard.begin() + opening.size()), opening);
  // 9600 bit/s, 8 bits, no parity, one stop bit, no flow control, DTR and
  // RTS off.
  EXPECT_EQ(server_->Commands(),
            (std::vector<std::string>{"11 255", "1 0 0 37 128", "2 8", "3 1",
                                      "4 1", "5 1", "5 9", "5 12"}));
  DCB after{};
  ASSERT_EQ(GetCommState(h_, &after), 1);
  EXPECT_EQ(after.BaudRate, 9600u);
}

TEST_F(NetPortTest, EachSettingGoesAsItsCommand) {
  Open();
  struct Case {
    const char* what;
    std::function<void(DCB&)> set;
    std::vector<std::string> commands;  // the seven, after the mask
  };
  const Case cases[] = {
      {"19200, 7 bits, even parity, two stop bits",
       [](DCB& d) {
         d.BaudRate = 19200;
         d.ByteSize = 7;
         d.Parity = 2;
         d.StopBits = 2;
       },
       {"1 0 0 75 0", "2 7", "3 3", "4 2", "5 1", "5 9", "5 12"}},
      {"115200, odd parity, 1.5 stop bits",
       [](DCB& d) {
         d.BaudRate = 115200;
         d.Parity = 1;
         d.StopBits = 1;
       },
       {"1 0 1 194 0", "2 8", "3 2", "4 3", "5 1", "5 9", "5 12"}},
      {"DTR and RTS on",
       [](DCB& d) {
         d.fDtrControl = 1;
         d.fRtsControl = 1;
       },
       {"1 0 0 37 128", "2 8", "3 1", "4 1", "5 1", "5 8", "5 11"}},
      {"a speed with 0xFF in its value, doubled on the wire",
       [](DCB& d) { d.BaudRate = 0x0000FFFF; },
       {"1 0 0 255 255", "2 8", "3 1", "4 1", "5 1", "5 9", "5 12"}},
  };
  for (const Case& c : cases) {
    const std::size_t before = server_->Commands().size();
    DCB d = LibraryDcb();
    c.set(d);
    EXPECT_EQ(SetCommState(h_, &d), 1) << c.what;
    const std::vector<std::string> all = server_->Commands();
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
              c.commands)
        << c.what;
    DCB now{};
    ASSERT_EQ(GetCommState(h_, &now), 1);
    EXPECT_EQ(now.BaudRate, d.BaudRate) << c.what;
  }
  const Bytes heard = server_->Heard();
  const Bytes doubled = {0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00,
                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0};
  EXPECT_NE(
      std::search(heard.begin(), heard.end(), doubled.begin(), doubled.end()),
      heard.end());
}

TEST_F(NetPortTest, DataGoesWith0xFFDoubledAndComesBackWhole) {
  Open();
  // More than one piece of the port's sending, every byte value in it.
  std::string sent;
  for (int i = 0; i < 3000; ++i) sent += static_cast<char>((i * 7) & 0xFF);
  DWORD n = 0;
  ASSERT_EQ(WriteFile(h_, sent.data(), 3000, &n, nullptr), 1);
  EXPECT_EQ(n, 3000u);
  ASSERT_TRUE(Eventually([&] { return server_->Data().size() >= 3000; }));
  EXPECT_EQ(server_->Data(), Bytes(sent.begin(), sent.end()));

  // The device's reply, with a doubled 0xFF and a modem-state notice
  // between its bytes.
  Arrive({0x01, 0xFF, 0xFF, 0xFF, 0xFA, 0x2C, 0x6B, 0x10, 0xFF, 0xF0, 0x03});
  EXPECT_EQ(InQueue(), 3u);
  EXPECT_EQ(Read(3), std::string("\x01\xFF\x03", 3));
  EXPECT_EQ(InQueue(), 0u);
}

// A write returns once the connection has its bytes; the server's line
// then takes its bytes' time to send them (start, data, parity and stop
// bits), and until then they count as queued, falling as they leave, so
// that the library waits for them as on a local port.
TEST_F(NetPortTest, WrittenBytesStayQueuedForTheLinesTime) {
  StartStallWatch();
  Open();
  struct Case {
    const char* what;
    DWORD speed, bytes;
    BYTE size, parity, stop;
    double line_ms;  // bytes * bits a byte / speed
  };
  const Case cases[] = {
      {"96 bytes, 8N1 (10 bits) at 9600", 9600, 96, 8, 0, 0, 100.0},
      {"80 bytes, 7E2 (11 bits) at 9600", 9600, 80, 7, 2, 2,
       80 * 11 * 1000.0 / 9600},
      {"160 bytes, 7O1 (10 bits) at 19200", 19200, 160, 7, 1, 0,
       160 * 10 * 1000.0 / 19200},
  };
  for (const Case& c : cases) {
    DCB d = LibraryDcb();
    d.BaudRate = c.speed;
    d.ByteSize = c.size;
    d.Parity = c.parity;
    d.StopBits = c.stop;
    ASSERT_EQ(SetCommState(h_, &d), 1);
    const std::string block(c.bytes, 'q');
    DWORD n = 0;
    TimedCall span{};
    span.start_ms = WatchNowMs();
    ASSERT_EQ(WriteFile(h_, block.data(), c.bytes, &n, nullptr), 1);
    COMSTAT stat{};
    ASSERT_EQ(ClearCommError(h_, nullptr, &stat), 1);
    EXPECT_LE(stat.cbOutQue, c.bytes) << c.what;
    EXPECT_GE(stat.cbOutQue, c.bytes * 9 / 10) << c.what;
    // Polled until the last byte has left.
    DWORD last = stat.cbOutQue;
    bool falling = true;
    while (stat.cbOutQue > 0) {
      usleep(500);
      ASSERT_EQ(ClearCommError(h_, nullptr, &stat), 1);
      falling = falling && stat.cbOutQue <= last;
      last = stat.cbOutQue;
    }
    span.end_ms = WatchNowMs();
    const double took = span.end_ms - span.start_ms;
    EXPECT_TRUE(falling) << c.what;
    EXPECT_GE(took, c.line_ms - 1) << c.what;  // never early
    EXPECT_TRUE(InTime(took < c.line_ms + 5, span, c.what))
        << c.what << ": " << took << " ms";
  }
  // A close waits for the bytes to leave, as a terminal's close does: 192
  // bytes of the last case's 10 bits at 19200 bit/s, 100 ms.
  const std::string block(192, 'c');
  DWORD n = 0;
  const double start = NowMs();
  ASSERT_EQ(WriteFile(h_, block.data(), 192, &n, nullptr), 1);
  EXPECT_EQ(CloseHandle(h_), 1);
  h_ = INVALID_HANDLE_VALUE;
  EXPECT_GE(NowMs() - start, 100.0 - 1);
  EXPECT_LT(NowMs() - start, 100.0 + 500);
}

TEST_F(NetPortTest, ReadsTakeWhatIsHeldInOrderAndNoMore) {
  Open();
  SetTimeouts({0, 0, 300, 0, 0});  // 300 ms in all, no interval
  Arrive({'a', 'b', 'c'});
  EXPECT_EQ(Read(1), "a");
  EXPECT_EQ(Read(2), "bc");
  // Bytes that come in pieces during one read, the last piece more than
  // the read has room for: the read takes what fits and leaves the rest.
  Arrive({'d'});
  std::thread later([&] {
    usleep(30'000);
    server_->Send({'e', 'f', 'g'});
  });
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  DWORD got = 0;
  const double start = NowMs();
  EXPECT_EQ(ReadFile(h_, buffer, 3, &got, nullptr), 1);
  const double took = NowMs() - start;
  later.join();
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(buffer, sizeof buffer), "def#####");
  EXPECT_LT(took, 250.0);  // once it has them all, not at its timeout
  EXPECT_EQ(Read(1), "g");
}

TEST_F(NetPortTest, AReadEndsOnItsTimeoutsAndNotOnANotice) {
  Open();
  const double start = NowMs();
  EXPECT_EQ(Read(1), "");
  const double waited = NowMs() - start;
  EXPECT_GE(waited, 12.0);  // 2 + 10 ms
  EXPECT_LT(waited, 12.0 + 500);

  // An interval of 10 ms ends a read that got a byte long before its total
  // of a second.
  SetTimeouts({10, 0, 1000, 0, 0});
  Arrive({'x'});
  const double interval_start = NowMs();
  EXPECT_EQ(Read(4), "x");
  const double interval_took = NowMs() - interval_start;
  EXPECT_GE(interval_took, 10.0);
  EXPECT_LT(interval_took, 500.0);

  // Notices of the modem lines do not stretch the interval after a byte.
  Arrive({'z'});
  std::atomic<bool> noticing{true};
  std::thread notices([&] {
    while (noticing) {
      server_->Send({0xFF, 0xFA, 0x2C, 0x6B, 0x30, 0xFF, 0xF0});
      usleep(3'000);
    }
  });
  SetTimeouts({10, 0, 1000, 0, 0});
  const double noticed_start = NowMs();
  EXPECT_EQ(Read(4), "z");
  const double noticed_took = NowMs() - noticed_start;
  noticing = false;
  notices.join();
  EXPECT_LT(noticed_took, 500.0);

  // A notice of the modem lines is no data: the read goes on to its byte.
  SetTimeouts({0, 0, 1000, 0, 0});
  std::thread later([&] {
    usleep(20'000);
    server_->Send({0xFF, 0xFA, 0x2C, 0x6B, 0x30, 0xFF, 0xF0});
    usleep(30'000);
    server_->Send({'y'});
  });
  EXPECT_EQ(Read(1), "y");
  later.join();
}

TEST_F(NetPortTest, TheModemLinesAreTheServersLastReport) {
  Open();
  struct Case {
    Bytes notice;
    DWORD status;
  };
  const Case cases[] = {
      {{0xFF, 0xFA, 0x2C, 0x6B, 0x10, 0xFF, 0xF0}, MS_CTS_ON},
      {{0xFF, 0xFA, 0x2C, 0x6B, 0x21, 0xFF, 0xF0}, MS_DSR_ON},   // CTS went off
      {{0xFF, 0xFA, 0x2C, 0x6B, 0xFF, 0xFF, 0xFF, 0xF0}, 0xF0},  // all on
      {{0xFF, 0xFA, 0x2C, 0x6B, 0xFF, 0xF0}, 0xF0},  // empty: no change
  };
  for (const Case& c : cases) {
    Arrive(c.notice);
    DWORD status = 0;
    EXPECT_EQ(GetCommModemStatus(h_, &status), 1);
    EXPECT_EQ(status, c.status);
  }
  EXPECT_EQ(Read(1), "");  // none of it was data
}

TEST_F(NetPortTest, APurgeAsksTheServerAndDropsWhatCameBefore) {
  Open();
  struct Case {
    DWORD flags;
    const char* command;  // null: nothing is sent
    bool drops;
  };
  const Case cases[] = {
      {0, nullptr, false},
      {PURGE_TXABORT | PURGE_RXABORT, nullptr, false},
      {PURGE_TXCLEAR, "12 2", false},
      {PURGE_RXCLEAR, "12 1", true},
      {PURGE_TXCLEAR | PURGE_RXCLEAR, "12 3", true},
  };
  for (const Case& c : cases) {
    Arrive({'o'});
    const std::size_t before = server_->Commands().size();
    EXPECT_EQ(PurgeComm(h_, c.flags), 1) << c.flags;
    const std::vector<std::string> all = server_->Commands();
    if (c.command == nullptr) {
      EXPECT_EQ(all.size(), before) << c.flags;
    } else {
      ASSERT_EQ(all.size(), before + 1) << c.flags;
      EXPECT_EQ(all.back(), c.command);
    }
    EXPECT_EQ(Read(1), c.drops ? "" : "o") << c.flags;
  }
}

TEST_F(NetPortTest, ASpeedTheServerDidNotMakeIsRefused) {
  Open(With([](Script& s) { s.makes_speed = 9600; }));
  DCB d = LibraryDcb();
  d.BaudRate = 19200;
  errno = 0;
  EXPECT_EQ(SetCommState(h_, &d), 0);
  EXPECT_EQ(GetLastError(), DWORD{EINVAL});
  DCB now{};
  ASSERT_EQ(GetCommState(h_, &now), 1);
  EXPECT_EQ(now.BaudRate, 9600u);
}

// What came before a setting is still there after it, as on a local port.
TEST_F(NetPortTest, ASettingKeepsWhatCameBeforeIt) {
  Open();
  Arrive({'k'});
  DCB d = LibraryDcb();
  ASSERT_EQ(SetCommState(h_, &d), 1);
  EXPECT_EQ(Read(1), "k");
}

// A hostile server: every option offered and asked for, a hundred times
// over, each refused one too, and a subnegotiation of a megabyte. The port
// declines the first 64 requests and no more, keeps four bytes of the
// subnegotiation, takes no refusal of another option for one of its own,
// and opens.
TEST_F(NetPortTest, AHostileServerIsAnsweredSoFarAndHeldToBoundedMemory) {
  Bytes greeting;
  for (int round = 0; round < 100; ++round) {
    for (int option = 1; option < 256; ++option) {
      if (option == 0x2C) continue;
      for (std::uint8_t verb : {0xFD, 0xFB, 0xFE, 0xFC}) {
        greeting.insert(greeting.end(),
                        {0xFF, verb, static_cast<std::uint8_t>(option)});
      }
    }
  }
  greeting.insert(greeting.end(), {0xFF, 0xFA, 0x2C, 0x65});
  greeting.insert(greeting.end(), 1 << 20, 0x42);
  greeting.insert(greeting.end(), {0xFF, 0xF0});
  Open(With([&](Script& s) { s.greeting = greeting; }));
  // DO 1 is answered WONT 1, WILL 1 DONT 1, and so on up to option 32.
  Bytes declines;
  for (int option = 1; option <= 32; ++option) {
    const auto o = static_cast<std::uint8_t>(option);
    declines.insert(declines.end(), {0xFF, 0xFC, o, 0xFF, 0xFE, o});
  }
  const Bytes heard = server_->Heard();
  ASSERT_GE(heard.size(), 9 + declines.size());
  EXPECT_EQ(Bytes(heard.begin() + 9, heard.begin() + 9 + declines.size()),
            declines);
  int refusals = 0;
  for (std::size_t i = 0; i + 1 < heard.size(); ++i) {
    if (heard[i] == 0xFF && (heard[i + 1] == 0xFC || heard[i + 1] == 0xFE)) {
      ++refusals;
    }
  }
  EXPECT_EQ(refusals, 64);
  EXPECT_EQ(Read(1), "");  // none of it was data
}

// Data that comes before the server agrees is the device's, and kept; of
// more than the port holds, the newest 4096 bytes less what came after the
// port was full.
TEST_F(NetPortTest, DataBeforeTheAgreementIsKept) {
  Open(With([](Script& s) {
    s.greeting = {'h', 'i'};
    s.answer_delay_ms = 50;
  }));
  EXPECT_EQ(Read(2), "hi");
  TearDown();
  Bytes greeting;
  for (int i = 0; i < 5000; ++i) {
    greeting.push_back(static_cast<std::uint8_t>(i % 255));
  }
  Open(With([&](Script& s) {
    s.greeting = greeting;
    s.answer_delay_ms = 50;
  }));
  SetTimeouts({0, 0, 100, 0, 0});
  const std::string got = Read(5000);
  EXPECT_EQ(Bytes(got.begin(), got.end()),
            Bytes(greeting.begin() + 4096, greeting.end()));
}

TEST(NetPorts, FourAtOnceEachWithItsOwnServer) {
  std::vector<std::unique_ptr<ScriptedServer>> servers;
  std::vector<HANDLE> handles;
  for (int port = 1; port <= 4; ++port) {
    servers.push_back(std::make_unique<ScriptedServer>(Script{}));
    handles.push_back(OpenPortAt(port, servers.back()->url()));
    ASSERT_NE(handles.back(), INVALID_HANDLE_VALUE) << port;
  }
  for (int port = 1; port <= 4; ++port) {
    const char byte = static_cast<char>('0' + port);
    DWORD n = 0;
    EXPECT_EQ(WriteFile(handles[port - 1], &byte, 1, &n, nullptr), 1);
  }
  for (int port = 1; port <= 4; ++port) {
    ScriptedServer& server = *servers[port - 1];
    EXPECT_TRUE(Eventually([&] { return !server.Data().empty(); }));
    EXPECT_EQ(server.Data(), Bytes{static_cast<std::uint8_t>('0' + port)});
  }
  // A fifth network port has no room.
  ScriptedServer fifth(Script{});
  errno = 0;
  EXPECT_EQ(OpenPortAt(1, fifth.url()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD{EINVAL});
  for (HANDLE h : handles) EXPECT_EQ(CloseHandle(h), 1);
}

// A raw bridge carries the bytes as they are and nothing else: its line
// keeps the speed it has, and it has no modem lines.
TEST_F(NetPortTest, ARawBridgeCarriesBytesAlone) {
  Open(With([](Script& s) { s.raw = true; }));
  DWORD n = 0;
  ASSERT_EQ(WriteFile(h_, "A\xFF", 2, &n, nullptr), 1);
  ASSERT_TRUE(Eventually([&] { return server_->Heard().size() >= 2; }));
  EXPECT_EQ(server_->Heard(), (Bytes{'A', 0xFF}));
  Arrive({0xFF, 0x02});
  EXPECT_EQ(InQueue(), 2u);
  Arrive({0x03});
  EXPECT_EQ(InQueue(), 3u);
  EXPECT_EQ(Read(3), std::string("\xFF\x02\x03", 3));
  // More than one piece of the port's sending, as it is.
  std::string sent;
  for (int i = 0; i < 3000; ++i) sent += static_cast<char>((i * 7) & 0xFF);
  ASSERT_EQ(WriteFile(h_, sent.data(), 3000, &n, nullptr), 1);
  EXPECT_EQ(n, 3000u);
  ASSERT_TRUE(Eventually([&] { return server_->Heard().size() >= 3002; }));
  const Bytes heard = server_->Heard();
  EXPECT_EQ(Bytes(heard.begin() + 2, heard.end()),
            Bytes(sent.begin(), sent.end()));
  Arrive({'p'});
  EXPECT_EQ(PurgeComm(h_, PURGE_TXCLEAR), 1);
  EXPECT_EQ(Read(1), "p");
  Arrive({'q'});
  EXPECT_EQ(PurgeComm(h_, PURGE_RXCLEAR), 1);
  EXPECT_EQ(Read(1), "");
  DCB d = LibraryDcb();
  d.BaudRate = 19200;
  EXPECT_EQ(SetCommState(h_, &d), 0);
  EXPECT_EQ(GetLastError(), DWORD{EINVAL});
  DWORD status = 0;
  EXPECT_EQ(GetCommModemStatus(h_, &status), 0);
  EXPECT_EQ(GetLastError(), DWORD{ENOTTY});
}

}  // namespace
}  // namespace pelcor::test
