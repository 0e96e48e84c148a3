// Server addresses of network ports: what is taken apart into scheme, host
// and port, and what is refused before any connection is tried.
#include "platform/server_address.h"

#include <gtest/gtest.h>

#include <string>

namespace pelcor::os::net {
namespace {

TEST(ServerAddressTest, TakesApartWellFormedAddresses) {
  struct Case {
    const char* path;
    bool rfc2217;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"rfc2217://127.0.0.1:2217", true, "127.0.0.1", "2217"},
      {"tcp://serial-box.lab:4001", false, "serial-box.lab", "4001"},
      {"rfc2217://[::1]:7000", true, "::1", "7000"},
      {"tcp://[fe80::1%eth0]:1", false, "fe80::1%eth0", "1"},
      {"rfc2217://h:65535", true, "h", "65535"},
      {"tcp://h:9", false, "h", "9"},
      {"tcp://h:01234", false, "h", "01234"},
  };
  for (const Case& c : cases) {
    ServerAddress a{};
    ASSERT_TRUE(NamesServer(c.path)) << c.path;
    ASSERT_TRUE(ParseServerAddress(c.path, &a)) << c.path;
    EXPECT_EQ(a.rfc2217, c.rfc2217) << c.path;
    EXPECT_STREQ(a.host, c.host) << c.path;
    EXPECT_STREQ(a.port, c.port) << c.path;
  }
  // The longest host that fits, and one byte more.
  const std::string longest(255, 'h');
  ServerAddress a{};
  EXPECT_TRUE(ParseServerAddress(("tcp://" + longest + ":1").c_str(), &a));
  EXPECT_EQ(std::string(a.host), longest);
  EXPECT_FALSE(ParseServerAddress(("tcp://" + longest + "h:1").c_str(), &a));
}

TEST(ServerAddressTest, RefusesMalformedAddresses) {
  for (const char* bad :
       {"rfc2217://", "rfc2217://host", "rfc2217://host:", "rfc2217://:80",
        "rfc2217://host:8x", "rfc2217://host:0", "rfc2217://host:65536",
        "rfc2217://host:123456", "rfc2217://host:000001", "rfc2217://host:-1",
        "tcp://[::1]80", "tcp://[::1:80", "tcp://[]:80"}) {
    ServerAddress a{};
    EXPECT_TRUE(NamesServer(bad)) << bad;
    EXPECT_FALSE(ParseServerAddress(bad, &a)) << bad;
  }
  // Paths of local devices, and no path at all, name no server.
  for (const char* local : {"/dev/ttyUSB0", "COM1", "rfc2217:/h:1",
                            "RFC2217://h:1", "udp://h:1", ""}) {
    ServerAddress a{};
    EXPECT_FALSE(NamesServer(local)) << local;
    EXPECT_FALSE(ParseServerAddress(local, &a)) << local;
  }
  EXPECT_FALSE(NamesServer(nullptr));
}

}  // namespace
}  // namespace pelcor::os::net
