/*
 * Table tests for the netip parsers and printers: canonical output text, inputs that must be
 * refused, the address classes, prefix masking and membership, and the address:port helpers.
 */
#include "platform/netip.h"

#include <gtest/gtest.h>

namespace corvanlink::netip {
namespace {

// Each output is the canonical text: lower-case hex, the longest zero run compressed, a mapped
// address kept in ::ffff: dotted form even when written in hex, and an embedded IPv4 without ff ff
// printed as plain hex groups.
TEST(NetipTest, ParseAddrRoundTrips) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::ffff:10.253.0.1", "::ffff:10.253.0.1"},
      {"::ffff:a00:1", "::ffff:10.0.0.1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1::", "1::"},
      {"::1.2.3.4", "::102:304"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().message();
    EXPECT_EQ(a->String(), c.out);
  }
  // The refused inputs cover a leading zero, a zone on IPv4, an empty zone, two "::", nine groups,
  // a five-digit group, a short embedded IPv4 and brackets, which only ParseAddrPort accepts.
  for (std::string_view bad : {"", "1.2.3", "1.2.3.4.5", "256.0.0.1", "01.2.3.4", "1.2.3.4%eth0",
                               ":::", "1::2::3", "1:2:3:4:5:6:7:8:9", "12345::", "fe80::1%",
                               "1:2:3:4:5:6:7::8:9", "::ffff:1.2.3", "a.b.c.d", "[::1]"}) {
    EXPECT_FALSE(ParseAddr(bad)) << bad;
  }
}

TEST(NetipTest, MappedAddressesUnmapToIPv4) {
  auto a = ParseAddr("::ffff:10.253.0.1");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Is6());
  EXPECT_TRUE(a->Is4In6());
  EXPECT_TRUE(a->Unmap().Is4());
  EXPECT_EQ(a->Unmap().String(), "10.253.0.1");
  // The mapped address and its unmapped IPv4 compare unequal because their bit lengths differ,
  // even though their bytes are the same.
  EXPECT_NE(*a, a->Unmap());
  // The class checks unmap first, so the mapped form is private just like 10.253.0.1.
  EXPECT_TRUE(a->IsPrivate());
}

TEST(NetipTest, AddressClasses) {
  struct Case {
    std::string_view ip;
    bool loopback, priv, global, link_local, multicast, unspecified;
  } cases[] = {
      {"127.0.0.1", true, false, false, false, false, false},
      {"::1", true, false, false, false, false, false},
      {"10.0.0.1", false, true, true, false, false, false},
      {"172.31.0.1", false, true, true, false, false, false},
      {"172.32.0.1", false, false, true, false, false, false},
      {"192.168.1.1", false, true, true, false, false, false},
      {"fd00::1", false, true, true, false, false, false},
      {"169.254.1.1", false, false, false, true, false, false},
      {"fe80::1", false, false, false, true, false, false},
      {"224.0.0.1", false, false, false, false, true, false},
      {"ff02::1", false, false, false, false, true, false},
      {"0.0.0.0", false, false, false, false, false, true},
      {"::", false, false, false, false, false, true},
      {"255.255.255.255", false, false, false, false, false, false},
      {"203.0.113.7", false, false, true, false, false, false},
      {"2001:db8::1", false, false, true, false, false, false},
  };
  for (const auto& c : cases) {
    // Dereferencing directly assumes every table entry parses. A failed parse would trip Result's
    // assert.
    auto a = *ParseAddr(c.ip);
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.ip;
    EXPECT_EQ(a.IsGlobalUnicast(), c.global) << c.ip;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.link_local) << c.ip;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.ip;
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.ip;
  }
}

TEST(NetipTest, Prefixes) {
  auto p = ParsePrefix("10.1.2.3/8");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(p->Contains(*ParseAddr("10.200.0.1")));
  EXPECT_FALSE(p->Contains(*ParseAddr("11.0.0.1")));
  EXPECT_FALSE(p->Contains(*ParseAddr("::ffff:10.0.0.1")));
  EXPECT_EQ(ParsePrefix("fd00::1/8")->Masked().String(), "fd00::/8");
  EXPECT_EQ(ParsePrefix("::ffff:10.1.0.0/112")->Masked().String(), "::ffff:10.1.0.0/112");
  EXPECT_EQ(ParsePrefix("0.0.0.0/0")->Masked().String(), "0.0.0.0/0");
  // The long digit string fails on the three-digit limit before any digits are added. The zone
  // case fails because prefixes refuse zones.
  for (std::string_view bad :
       {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "fe80::1%eth0/64", "::/129",
        "10.0.0.0/-1", "x/8", "10.0.0.0/99999999999999999999",
        "2001:db8::/\xfe\xff\xff\xff"
        "32"}) {
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
  }
}

TEST(NetipTest, AddrPortAndHostPort) {
  EXPECT_EQ(ParseAddrPort("1.2.3.4:80")->String(), "1.2.3.4:80");
  EXPECT_EQ(ParseAddrPort("[::1]:65535")->String(), "[::1]:65535");
  EXPECT_EQ(ParseAddrPort("[::ffff:1.2.3.4]:9")->String(), "[::ffff:1.2.3.4]:9");
  // Each failure hits a different check: no colon, a port over 65535, IPv6 without brackets,
  // brackets around IPv4, an empty port, a sign before the port, and an unclosed bracket.
  for (std::string_view bad : {"1.2.3.4", "1.2.3.4:65536", "::1:80", "[1.2.3.4]:80",
                               "1.2.3.4:", "1.2.3.4:+1", "[::1:80"}) {
    EXPECT_FALSE(ParseAddrPort(bad)) << bad;
  }
  struct Case {
    std::string_view in, host, port;
  } cases[] = {{":2053", "", "2053"},
               {"[::]:2053", "::", "2053"},
               {"[fe80::1%eth0]:1", "fe80::1%eth0", "1"},
               {"example.org:443", "example.org", "443"},
               {"host:", "host", ""}};
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    ASSERT_TRUE(hp) << c.in;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  // "::1" fails because an unbracketed host may not contain a colon. "[::1]" fails because nothing
  // follows the ']'.
  for (std::string_view bad : {"host", "::1", "[::1]", "[::1]x:1", "a:b:c", "a]b:1"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
}

}  // namespace
}  // namespace corvanlink::netip
