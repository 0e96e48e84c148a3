// Network ports of the POSIX backend when things go wrong: calls on a
// handle that is closed, servers that go away, reset, never answer a
// command or stop reading, more bytes than a port holds, servers that
// refuse or say nothing at all, and addresses that reach no server. Each
// fails as a local port's would, within its bounds, and leaks nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net_fixture.h"

namespace pelcor::test {
namespace {

using namespace pelcor::os;

TEST_F(NetPortTest, EveryCallOnAClosedPortIsRefused) {
  Open();
  ASSERT_EQ(CloseHandle(h_), 1);
  EXPECT_TRUE(Eventually([&] { return server_->ClientClosed(); }));
  for (const HandleCall& c : kHandleCalls) {
    errno = 0;
    EXPECT_EQ(c.call(h_), 0) << c.name;
    EXPECT_EQ(GetLastError(), DWORD{EBADF}) << c.name;
  }
  errno = 0;
  EXPECT_EQ(CloseHandle(h_), 0);
  EXPECT_EQ(GetLastError(), DWORD{EBADF});
  h_ = INVALID_HANDLE_VALUE;
}

TEST_F(NetPortTest, OverlappedReadsAndWritesAreRefused) {
  Open();
  char overlapped[32] = {};
  char c = 'A';
  DWORD n = 7;
  errno = 0;
  EXPECT_EQ(WriteFile(h_, &c, 1, &n, overlapped), 0);
  EXPECT_EQ(GetLastError(), DWORD{EINVAL});
  EXPECT_EQ(n, 0u);
  n = 7;
  errno = 0;
  EXPECT_EQ(ReadFile(h_, &c, 1, &n, overlapped), 0);
  EXPECT_EQ(GetLastError(), DWORD{EINVAL});
  EXPECT_EQ(n, 0u);
}

// A server that closes, or resets, is a port that is gone: the call that
// meets it fails, and so does every call after it, at once, with the same
// error as an unplugged adapter's (EIO).
TEST_F(NetPortTest, AServerThatGoesAwayIsAPortThatIsGone) {
  struct Case {
    const char* what;
    std::function<void(ScriptedServer&)> go;
    std::function<BOOL(HANDLE)> meets;
  };
  const Case cases[] = {
      {"closes, met by a read", [](ScriptedServer& s) { s.Hangup(); },
       kHandleCalls[7].call},
      {"resets, met by a read", [](ScriptedServer& s) { s.Reset(); },
       kHandleCalls[7].call},
      {"resets, met by the modem status", [](ScriptedServer& s) { s.Reset(); },
       kHandleCalls[8].call},
      {"resets, met by the queues", [](ScriptedServer& s) { s.Reset(); },
       kHandleCalls[9].call},
      {"resets, met by a setting", [](ScriptedServer& s) { s.Reset(); },
       kHandleCalls[1].call},
      {"resets, met by a purge", [](ScriptedServer& s) { s.Reset(); },
       kHandleCalls[5].call},
      {"sends a byte and resets, met by the modem status",
       [](ScriptedServer& s) {
         s.Send({'x'});
         s.Reset();
       },
       kHandleCalls[8].call},
      {"hangs up when a setting's commands come",
       [](ScriptedServer& s) { s.HangUpOnNextCommand(); },
       kHandleCalls[1].call},
      {"hangs up when a purge comes",
       [](ScriptedServer& s) { s.HangUpOnNextCommand(); },
       kHandleCalls[5].call},
  };
  for (const Case& c : cases) {
    Open();
    c.go(*server_);
    // However long a busy kernel takes to pass the end on.
    const bool ended_now = std::string(c.what).rfind("hangs up when", 0) != 0;
    if (ended_now) {
      ASSERT_TRUE(Eventually([&] { return server_->ClientSideEnded(); }))
          << c.what;
    }
    const double start = NowMs();
    errno = 0;
    EXPECT_EQ(c.meets(h_), 0) << c.what;
    EXPECT_EQ(GetLastError(), DWORD{EIO}) << c.what;
    for (const HandleCall& after : kHandleCalls) {
      errno = 0;
      EXPECT_EQ(after.call(h_), 0) << c.what << ", then " << after.name;
      EXPECT_EQ(GetLastError(), DWORD{EIO})
          << c.what << ", then " << after.name;
    }
    EXPECT_LT(NowMs() - start, 500.0) << c.what;
    EXPECT_EQ(CloseHandle(h_), 1);
    h_ = INVALID_HANDLE_VALUE;
  }
}

// A server that takes the commands and never answers them: the setting and
// the purge give up when the answer's bound (one second) runs out.
TEST_F(NetPortTest, CommandsThatAreNeverAnsweredTimeOut) {
  server_ = std::make_unique<ScriptedServer>(
      With([](Script& s) { s.answer_commands = false; }));
  h_ = OpenPortAt(1, server_->url());
  ASSERT_NE(h_, INVALID_HANDLE_VALUE);
  for (const HandleCall& c : {kHandleCalls[1], kHandleCalls[5]}) {
    const double start = NowMs();
    errno = 0;
    EXPECT_EQ(c.call(h_), 0) << c.name;
    EXPECT_EQ(GetLastError(), DWORD{ETIMEDOUT}) << c.name;
    EXPECT_GE(NowMs() - start, 1000.0) << c.name;
    EXPECT_LT(NowMs() - start, 1000.0 + 500) << c.name;
  }
}

// A server that stops reading: a write takes what the connection has room
// for until its timeout (a write timeout, as on a local port).
TEST_F(NetPortTest, AServerThatStopsReading) {
  Open();
  server_->StopReading();
  SetTimeouts({0, 0, 0, 0, 100});
  const std::string block(8 << 20, 'w');
  DWORD n = 0;
  double start = NowMs();
  EXPECT_EQ(WriteFile(h_, block.data(), static_cast<DWORD>(block.size()), &n,
                      nullptr),
            1);
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, block.size());
  EXPECT_GE(NowMs() - start, 100.0);
  EXPECT_LT(NowMs() - start, 100.0 + 500);
  // Once the connection takes nothing more, a command cannot go out within
  // the answer's bound, and the port, whose command may be cut, is gone.
  DWORD more = 7;
  EXPECT_EQ(WriteFile(h_, block.data(), 1 << 20, &more, nullptr), 1);
  start = NowMs();
  errno = 0;
  EXPECT_EQ(kHandleCalls[1].call(h_), 0);
  EXPECT_EQ(GetLastError(), DWORD{EIO});
  EXPECT_GE(NowMs() - start, 1000.0);
  EXPECT_LT(NowMs() - start, 1000.0 + 500);
}

// A port holds 4096 bytes, as a driver's input queue; the rest waits in the
// connection, and a read takes them all in order.
TEST_F(NetPortTest, MoreThanThePortHoldsWaitsInTheConnection) {
  Open();
  Bytes sent;
  // Every value but 0xFF, which the server would have to double.
  for (int i = 0; i < 6000; ++i) {
    sent.push_back(static_cast<std::uint8_t>(i % 255));
  }
  // A few first, so that the port's pieces do not fall on its own size.
  Arrive(Bytes(sent.begin(), sent.begin() + 100));
  EXPECT_EQ(InQueue(), 100u);
  Arrive(Bytes(sent.begin() + 100, sent.end()));
  for (int i = 0; i < 8; ++i) InQueue();
  EXPECT_EQ(InQueue(), 4096u);
  SetTimeouts({0, 0, 500, 0, 0});
  const std::string got = Read(6000);
  EXPECT_EQ(Bytes(got.begin(), got.end()), sent);
}

// While a setting waits for its answer behind more than the port holds,
// the oldest 4096 bytes go, and the setting is made.
TEST_F(NetPortTest, ASettingBehindAFullPortDropsTheOldest) {
  Open();
  Bytes sent;
  for (int i = 0; i < 5000; ++i)
    sent.push_back(static_cast<std::uint8_t>(i % 255));
  Arrive(sent);
  DCB d = LibraryDcb();
  EXPECT_EQ(SetCommState(h_, &d), 1);
  SetTimeouts({0, 0, 100, 0, 0});
  const std::string got = Read(5000);
  EXPECT_EQ(Bytes(got.begin(), got.end()),
            Bytes(sent.begin() + 4096, sent.end()));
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
    EXPECT_EQ(OpenPortAt(1, server.url()), INVALID_HANDLE_VALUE) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_GE(NowMs() - start, c.least_ms) << c.what;
    EXPECT_LT(NowMs() - start, 2000.0 + 500) << c.what;
    // The connection was closed, not left behind.
    EXPECT_TRUE(Eventually([&] { return server.ClientClosed(); })) << c.what;
  }
}

// A server whose queue of connections is full never completes the
// handshake: the open gives up when the connection's bound runs out.
TEST(NetPortOpen, AServerThatTakesNoConnection) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  // Connections that fill the queue, never accepted.
  std::vector<int> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    connect(waiting.back(), reinterpret_cast<sockaddr*>(&address),
            sizeof address);
  }
  usleep(50'000);
  const std::string url =
      "rfc2217://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const double start = NowMs();
  errno = 0;
  EXPECT_EQ(OpenPortAt(1, url), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD{ETIMEDOUT});
  EXPECT_GE(NowMs() - start, 2000.0);
  EXPECT_LT(NowMs() - start, 2000.0 + 500);
  for (int fd : waiting) close(fd);
  close(listener);
}

TEST(NetPortOpen, AServerThatResetsDuringTheAgreement) {
  ScriptedServer server(With([](Script& s) { s.answer = false; }));
  std::thread reset([&] {
    usleep(50'000);
    server.Reset();
  });
  errno = 0;
  const double start = NowMs();
  EXPECT_EQ(OpenPortAt(1, server.url()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD{EIO});
  EXPECT_LT(NowMs() - start, 1000.0);
  reset.join();
}

TEST(NetPortOpen, AddressesThatReachNoServer) {
  // A port nobody listens on: one that was free a moment ago.
  std::string closed;
  {
    ScriptedServer gone(Script{});
    closed = gone.url();
  }
  struct Case {
    std::string path;
    DWORD error;
  };
  const Case cases[] = {
      {closed, ECONNREFUSED},
      {"rfc2217://no-such-host.invalid:2217", ENOENT},
      {"rfc2217://", EINVAL},
      {"rfc2217://host:8x", EINVAL},
      {"tcp://[::1]80", EINVAL},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(OpenPortAt(1, c.path), INVALID_HANDLE_VALUE) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
}

// A local port beside network ones is still the machine's own.
TEST(NetPortOpen, ALocalPortIsNotANetworkPort) {
  BarePty pty;
  ScriptedServer server(Script{});
  const HANDLE net = OpenPortAt(1, server.url());
  ASSERT_NE(net, INVALID_HANDLE_VALUE);
  const HANDLE local = OpenPortAt(2, pty.slave_path());
  ASSERT_NE(local, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_EQ(WriteFile(local, "L", 1, &n, nullptr), 1);
  char c = 0;
  EXPECT_EQ(read(pty.master(), &c, 1), 1);
  EXPECT_EQ(c, 'L');
  EXPECT_TRUE(server.Data().empty());
  EXPECT_EQ(CloseHandle(local), 1);
  EXPECT_EQ(CloseHandle(net), 1);
}

}  // namespace
}  // namespace pelcor::test
