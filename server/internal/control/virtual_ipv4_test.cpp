#include "server/internal/control/virtual_ipv4.h"

#include <gtest/gtest.h>

#include "server/internal/control/errors.h"
#include "server/internal/control/model.h"

namespace corvanlink::control {
namespace {

TEST(VirtualIPv4Test, NormalizeVirtualIPv4CIDR) {
  struct Case {
    std::string_view in;
    std::string_view out;  // empty: refused
  } cases[] = {
      {"", "10.253.0.0/16"},
      {"  10.20.30.40/16  ", "10.20.0.0/16"},
      {"172.16.5.0/24", "172.16.5.0/24"},
      {"172.31.255.0/24", "172.31.255.0/24"},
      {"::ffff:10.1.2.3/20", "10.1.0.0/20"},
      {"172.16.0.0/12", ""},
      {"10.0.0.0/15", ""},
      {"10.0.0.0/25", ""},
      {"192.168.1.0/24", ""},
      {"100.64.0.0/16", ""},
      {"fd00::/64", ""},
      {"::ffff:10.0.0.0/104", ""},
      {"10.0.0.0", ""},
      {"junk", ""},
  };
  for (const auto& c : cases) {
    auto r = NormalizeVirtualIPv4CIDR(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(errors::Is(r.error(), ErrInvalidVirtualIPv4CIDR));
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(ModelTest, BlockedFollowsBlockedAt) {
  Device d;
  EXPECT_FALSE(d.Blocked());
  d.BlockedAt = Time();
  EXPECT_TRUE(d.Blocked());
}

}  // namespace
}  // namespace corvanlink::control
