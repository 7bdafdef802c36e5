/*
 * Checks the client-address helpers against fixed inputs: remoteHostFromAddr's splitting and
 * canonical form, trustedProxy's prefix test, and ForwardedClientHost over a table of header sets.
 * Each table case builds a fresh header set by adding its pairs in order, so a repeated name
 * becomes several fields of one header, then compares the result with the expected host, or with
 * nothing, and names the case when it fails.
 */
#include "server/internal/httpapi/remote_host.h"

#include <gtest/gtest.h>

namespace corvanlink::httpapi {
namespace {

// An IPv4-mapped peer comes back as plain IPv4 and IPv6 text is lowercased; text that neither
// splits as host:port nor parses as an address is returned whole.
TEST(RemoteHostTest, FromAddr) {
  EXPECT_EQ(remoteHostFromAddr("192.0.2.1:443"), "192.0.2.1");
  EXPECT_EQ(remoteHostFromAddr("[::ffff:192.0.2.1]:443"), "192.0.2.1");
  EXPECT_EQ(remoteHostFromAddr("[2001:DB8::1]:443"), "2001:db8::1");
  EXPECT_EQ(remoteHostFromAddr("not an address"), "not an address");
  EXPECT_EQ(remoteHostFromAddr("@socket"), "@socket");
}

// Text that does not parse as an address is never a trusted proxy, whatever the prefixes hold.
TEST(RemoteHostTest, TrustedProxy) {
  std::vector<netip::Prefix> cidrs = {*netip::ParsePrefix("10.0.0.0/8")};
  EXPECT_TRUE(trustedProxy("10.0.0.5", cidrs));
  EXPECT_FALSE(trustedProxy("192.0.2.1", cidrs));
  EXPECT_FALSE(trustedProxy("junk", cidrs));
}

// The client address is the rightmost element of the configured header that no trusted proxy
// wrote; what the client sends left of it, or in other headers, is never taken.
TEST(RemoteHostTest, ForwardedClientHost) {
  // The trusted set holds one IPv4 and one IPv6 prefix so that the IPv6 case walks through a
  // trusted proxy: 2001:db8:f::1 lies inside 2001:db8:f::/48, while 2001:db8:1::5 does not.
  const std::vector<netip::Prefix> trusted = {*netip::ParsePrefix("10.0.0.0/8"),
                                              *netip::ParsePrefix("2001:db8:f::/48")};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> want;
    // Defaults to X-Forwarded-For; the last two cases override it, one to read a single-address
    // header instead and one to show that the name matches in any case.
    std::string header = "X-Forwarded-For";
  } cases[] = {
      {"one proxy", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.5"}}, "203.0.113.9"},
      {"client forges the first element",
       {{"X-Forwarded-For", "198.51.100.66, 203.0.113.9"}},
       "203.0.113.9"},
      {"two proxies behind the client",
       {{"X-Forwarded-For", "198.51.100.66,203.0.113.9, 10.0.0.7,10.0.0.5"}},
       "203.0.113.9"},
      {"fields joined in order",
       {{"X-Forwarded-For", "198.51.100.66"}, {"X-Forwarded-For", "203.0.113.9, 10.0.0.5"}},
       "203.0.113.9"},
      {"other headers ignored",
       {{"CF-Connecting-IP", "198.51.100.1"},
        {"X-Real-IP", "198.51.100.2"},
        {"X-Forwarded-For", "203.0.113.9"}},
       "203.0.113.9"},
      {"only another header", {{"X-Real-IP", "198.51.100.2"}}, std::nullopt},
      {"junk left of the client ignored",
       {{"X-Forwarded-For", "junk, 203.0.113.9"}},
       "203.0.113.9"},
      {"junk where the client should be", {{"X-Forwarded-For", "203.0.113.9, junk"}}, std::nullopt},
      {"empty element", {{"X-Forwarded-For", "203.0.113.9, , 10.0.0.5"}}, std::nullopt},
      {"all trusted: the leftmost", {{"X-Forwarded-For", "10.0.0.7, 10.0.0.5"}}, "10.0.0.7"},
      {"mapped IPv4", {{"X-Forwarded-For", " ::ffff:198.51.100.2 "}}, "198.51.100.2"},
      {"IPv6 behind an IPv6 proxy",
       {{"X-Forwarded-For", "2001:DB8:1::5, 2001:db8:f::1"}},
       "2001:db8:1::5"},
      {"zone refused", {{"X-Forwarded-For", "fe80::1%eth0"}}, std::nullopt},
      {"absent", {}, std::nullopt},
      {"a single-address header the proxy sets",
       {{"CF-Connecting-IP", "198.51.100.1"}, {"X-Forwarded-For", "203.0.113.9"}},
       "198.51.100.1",
       "CF-Connecting-IP"},
      {"header name in any case",
       {{"X-Forwarded-For", "198.51.100.66, 203.0.113.9"}},
       "203.0.113.9",
       "x-forwarded-for"},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& [k, v] : c.headers) {
      h.Add(k, v);
    }
    EXPECT_EQ(ForwardedClientHost(h, c.header, trusted), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvanlink::httpapi
