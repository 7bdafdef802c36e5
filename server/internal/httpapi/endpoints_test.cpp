/*
 * Tests the endpoint rules as tables of inputs and expected results. They cover which reported
 * endpoints parse and with which error, and which addresses may be stored without attestation
 * given a device's member ranges. They also cover which stored endpoints are fresh for a TTL. Each
 * failing case prints its input.
 */
#include "server/internal/httpapi/endpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanlink::httpapi {
namespace {

// Mapped addresses come back as IPv4, and a zone is invalid rather than unusable. The default
// virtual range is unusable even when IPv4-mapped.
TEST(EndpointsTest, ParseReportedEndpoint) {
  struct Case {
    std::string text;
    std::string want;  // empty: refused
    const Error* err;
  } cases[] = {
      {" 192.168.1.10:5000 ", "192.168.1.10:5000", nullptr},
      {"[::ffff:192.168.1.10]:5000", "192.168.1.10:5000", nullptr},
      {"[2001:db8::1]:443", "[2001:db8::1]:443", nullptr},
      {"203.0.113.5:1", "203.0.113.5:1", nullptr},
      {"0.0.0.0:1000", "", &ErrInvalidEndpoint},
      {"[::]:1000", "", &ErrInvalidEndpoint},
      {"192.168.1.10:0", "", &ErrInvalidEndpoint},
      {"192.168.1.10", "", &ErrInvalidEndpoint},
      {"host:80", "", &ErrInvalidEndpoint},
      {"[fd00::1%eth0]:80", "", &ErrInvalidEndpoint},
      {"127.0.0.1:1000", "", &ErrUnusableEndpoint},
      {"[::1]:1000", "", &ErrUnusableEndpoint},
      {"169.254.1.1:1000", "", &ErrUnusableEndpoint},
      {"[fe80::1]:1000", "", &ErrUnusableEndpoint},
      {"224.0.0.1:1000", "", &ErrUnusableEndpoint},
      {"[ff02::1]:1000", "", &ErrUnusableEndpoint},
      {"255.255.255.255:1000", "", &ErrUnusableEndpoint},
      {"10.253.4.2:1000", "", &ErrUnusableEndpoint},
      {"[::ffff:10.253.4.2]:1000", "", &ErrUnusableEndpoint},
  };
  // Refusals are compared with errors::Is, so the kind of refusal is checked, not just that it
  // failed.
  for (const auto& c : cases) {
    Result<netip::AddrPort> got = parseReportedEndpoint(c.text);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(got->String(), c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_TRUE(errors::Is(got.error(), *c.err)) << c.text;
    }
  }
}

TEST(EndpointsTest, UnattestedOnlyForPrivateAndSharedSpaceOutsideMemberRanges) {
  const std::vector<std::string> none;
  const std::vector<std::string> two = {"10.20.0.0/16", "172.16.4.0/24"};
  struct Case {
    std::string addr;
    const std::vector<std::string>& ranges;
    bool allowed;
  } cases[] = {
      {"10.1.2.3:1", none, true},
      {"172.16.0.1:1", none, true},
      {"192.168.1.10:5000", none, true},
      {"[fd00::1]:1", none, true},
      {"100.64.0.1:1", none, true},
      {"100.127.255.254:1", none, true},
      {"100.128.0.1:1", none, false},
      {"203.0.113.5:1", none, false},
      {"[2001:db8::1]:1", none, false},
      {"172.32.0.1:1", none, false},
      // Inside a member range, its first and last addresses included; any of the ranges counts.
      {"10.20.7.9:1", two, false},
      {"10.20.0.0:1", two, false},
      {"10.20.255.255:1", two, false},
      {"172.16.4.200:1", two, false},
      {"[::ffff:10.20.7.9]:1", two, false},
      // Just outside them, or an address they do not restrict.
      {"10.21.0.1:1", two, true},
      {"10.19.255.255:1", two, true},
      {"172.16.5.1:1", two, true},
      {"192.168.1.10:5000", two, true},
      {"[fd00::1]:1", two, true},
      {"203.0.113.5:1", two, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnattestedEndpointAllowed(*netip::ParseAddrPort(c.addr), c.ranges), c.allowed)
        << c.addr << " with " << c.ranges.size() << " ranges";
  }
}

// With TTL 45 the cutoff is 9955: the endpoint at 9955 stays, the one at 9954 goes, and a zero
// time is never fresh.
TEST(EndpointsTest, FreshnessWindow) {
  const Time now = Time::FromUnix(10000);
  std::vector<control::Endpoint> eps = {
      {"1.1.1.1:1", "observed", now.Add(-Duration::Seconds(45))},
      {"2.2.2.2:2", "observed", now.Add(-Duration::Seconds(46))},
      {"3.3.3.3:3", "reported", Time()},
      {"4.4.4.4:4", "reported", now},
  };
  auto fresh = endpointResponses(eps, 45, now);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].addr, "1.1.1.1:1");
  EXPECT_EQ(fresh[1].addr, "4.4.4.4:4");
  // Out-of-range TTLs fall back to 45 s; 600 keeps the older one.
  EXPECT_EQ(endpointResponses(eps, 5, now).size(), 2u);
  EXPECT_EQ(endpointResponses(eps, 601, now).size(), 2u);
  // 600 is in range, so the 46-second-old endpoint is kept too; the zero time still is not, which
  // gives 3 of 4.
  EXPECT_EQ(endpointResponses(eps, 600, now).size(), 3u);
  // TTL 10 puts the cutoff at 9990, leaving only the endpoint stamped now.
  EXPECT_EQ(endpointResponses(eps, 10, now).size(), 1u);
  // An empty input gives no responses.
  EXPECT_TRUE(endpointResponses({}, 45, now).empty());
}

}  // namespace
}  // namespace corvanlink::httpapi
