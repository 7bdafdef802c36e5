/*
 * Checks the endpoint classification case by case, including mapped, private and public addresses.
 * Also checks that interface addresses are filtered, normalized and deduplicated in input order.
 */
#include "client/endpoints.h"

#include <gtest/gtest.h>

namespace corvanlink::client {
namespace {

netip::AddrPort ep(std::string_view text) { return *netip::ParseAddrPort(text); }

TEST(EndpointsTest, WhichEndpointsTheServerKeeps) {
  struct Case {
    std::string_view addr;
    bool usable;
    bool private_addr;
  } cases[] = {
      {"192.168.1.10:5000", true, true},   {"10.1.2.3:5000", true, true},
      {"172.31.255.1:5000", true, true},   {"100.64.0.9:5000", true, true},
      {"[fd00::1]:5000", true, true},      {"[::ffff:192.168.1.10]:5000", true, true},
      {"203.0.113.5:5000", true, false},   {"172.32.0.1:5000", true, false},
      {"[2001:db8::1]:5000", true, false}, {"192.168.1.10:0", false, true},
      {"127.0.0.1:1000", false, false},    {"[::1]:1000", false, false},
      {"169.254.1.1:1000", false, false},  {"[fe80::1]:1000", false, false},
      {"224.0.0.1:1000", false, false},    {"255.255.255.255:1000", false, false},
      {"10.253.4.2:1000", false, true},    {"0.0.0.0:1000", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UsableEndpoint(ep(c.addr)), c.usable) << c.addr;
    EXPECT_EQ(PrivateAddress(ep(c.addr).addr()), c.private_addr) << c.addr;
  }
}

TEST(EndpointsTest, PrivateEndpointsOfTheInterfaces) {
  std::vector<netip::Addr> addrs;
  for (std::string_view a : {"127.0.0.1", "192.168.1.10", "203.0.113.5", "::ffff:192.168.1.10",
                             "fe80::1", "fd00::7", "10.253.0.2", "10.0.0.4"}) {
    addrs.push_back(*netip::ParseAddr(a));
  }
  std::vector<std::string> got;
  for (const auto& e : PrivateEndpoints(addrs, 51820)) {
    got.push_back(e.String());
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"192.168.1.10:51820", "[fd00::7]:51820", "10.0.0.4:51820"}));
  // Only success is checked, since a host's real addresses vary.
  auto real = InterfaceAddresses();
  ASSERT_TRUE(real.ok()) << real.error().message();
}

}  // namespace
}  // namespace corvanlink::client
