/*
 * Checks SourceKey through ToSockaddr: boundary octets, an IPv4-mapped address keyed as plain
 * IPv4, IPv6 cut to its /64, and an unknown family giving an empty key.
 */
#include "server/internal/discovery/sockaddr.h"

#include <gtest/gtest.h>

#include <string>

namespace corvanlink::discovery {
namespace {

TEST(SockaddrTest, SourceKeyIsTheAddressTextOrTheSlash64) {
  struct Case {
    std::string endpoint;
    std::string key;
  } cases[] = {
      {"0.0.0.0:1", "0.0.0.0"},
      {"255.255.255.255:2", "255.255.255.255"},
      {"10.0.100.9:3", "10.0.100.9"},
      {"192.0.2.10:40000", "192.0.2.10"},
      {"203.0.113.200:4", "203.0.113.200"},
      {"[::ffff:198.51.100.7]:5", "198.51.100.7"},
      {"[2001:db8::1]:6", "2001:db8::"},
      {"[2001:db8:1:2:ffff:ffff:ffff:ffff]:7", "2001:db8:1:2::"},
      {"[2001:db8:1:3::1]:8", "2001:db8:1:3::"},
      {"[::1]:9", "::"},
  };
  // [::1] keys as "::" because everything past its first 64 bits is dropped.
  for (const Case& c : cases) {
    auto ep = netip::ParseAddrPort(c.endpoint);
    ASSERT_TRUE(ep.ok()) << c.endpoint;
    sockaddr_storage sa{};
    ToSockaddr(*ep, &sa);
    std::array<char, 46> buf{};
    EXPECT_EQ(SourceKey(sa, buf), c.key) << c.endpoint;
  }
  // Every value of an octet, in each position.
  for (unsigned v = 0; v < 256; ++v) {
    // The text v.1.(255 - v).v puts one-, two- and three-digit octets in the first, third and
    // fourth positions, so the expected key is the input text itself.
    std::string text =
        std::to_string(v) + ".1." + std::to_string(255 - v) + "." + std::to_string(v);
    auto ep = netip::ParseAddrPort(text + ":9");
    ASSERT_TRUE(ep.ok()) << text;
    sockaddr_storage sa{};
    ToSockaddr(*ep, &sa);
    std::array<char, 46> buf{};
    EXPECT_EQ(SourceKey(sa, buf), text);
  }
  sockaddr_storage unix_family{};
  unix_family.ss_family = AF_UNIX;
  std::array<char, 46> buf{};
  EXPECT_EQ(SourceKey(unix_family, buf), "");
}

}  // namespace
}  // namespace corvanlink::discovery
