#include "server/internal/httpapi/remote_host.h"

#include <gtest/gtest.h>

namespace corvanlink::httpapi {
namespace {

TEST(RemoteHostTest, FromAddr) {
  EXPECT_EQ(remoteHostFromAddr("192.0.2.1:443"), "192.0.2.1");
  EXPECT_EQ(remoteHostFromAddr("[::ffff:192.0.2.1]:443"), "192.0.2.1");
  EXPECT_EQ(remoteHostFromAddr("[2001:DB8::1]:443"), "2001:db8::1");
  EXPECT_EQ(remoteHostFromAddr("not an address"), "not an address");
  EXPECT_EQ(remoteHostFromAddr("@socket"), "@socket");
}

TEST(RemoteHostTest, ForwardedHeadersFromTrustedProxies) {
  std::vector<netip::Prefix> cidrs = {*netip::ParsePrefix("10.0.0.0/8")};
  EXPECT_TRUE(trustedProxy("10.0.0.5", cidrs));
  EXPECT_FALSE(trustedProxy("192.0.2.1", cidrs));
  EXPECT_FALSE(trustedProxy("junk", cidrs));

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> want;
  } cases[] = {
      {{{"X-Forwarded-For", "203.0.113.9, 10.0.0.5"}}, "203.0.113.9"},
      {{{"X-Real-IP", "junk"}, {"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      {{{"CF-Connecting-IP", " 198.51.100.1 "}, {"X-Real-IP", "203.0.113.9"}}, "198.51.100.1"},
      {{{"X-Real-IP", "::ffff:198.51.100.2"}}, "198.51.100.2"},
      {{{"X-Real-IP", "fe80::1%eth0"}}, std::nullopt},
      {{{"X-Forwarded-For", "junk, 203.0.113.9"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& [k, v] : c.headers) {
      h.Add(k, v);
    }
    EXPECT_EQ(trustedProxyHost(h), c.want) << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

}  // namespace
}  // namespace corvanlink::httpapi
