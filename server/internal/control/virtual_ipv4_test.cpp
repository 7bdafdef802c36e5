/*
 * Checks the virtual IPv4 helpers against tables of inputs and against an independent
 * recomputation of the candidate hash, and drives allocation until a /24 is full. The allocation
 * tests build the taken set themselves, covering the hashed attempts, the ascending fallback scan
 * and exhaustion. A small test of Device's blocked flag sits alongside.
 */
#include "server/internal/control/virtual_ipv4.h"

#include <gtest/gtest.h>

#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/crypto.h"
#include "platform/netip.h"
#include "server/internal/control/errors.h"
#include "server/internal/control/model.h"

namespace corvanlink::control {
namespace {

// Refused cases cover a /12 that is too short, lengths 15 and 25, ranges outside the two private
// blocks, IPv6, a mapped /104 and texts without a length.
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

// Blocked turns true as soon as BlockedAt holds any time, even a default-constructed one.
TEST(ModelTest, BlockedFollowsBlockedAt) {
  Device d;
  EXPECT_FALSE(d.Blocked());
  d.BlockedAt = Time();
  EXPECT_TRUE(d.Blocked());
}

}  // namespace
}  // namespace corvanlink::control

namespace corvanlink::control {
namespace {

const std::string kNet = "net-id";
const std::string kDev = "dev-id";

// The candidate computed straight from its definition, as a check on the byte layout that makes
// every store allocate the same addresses.
std::string ExpectedCandidate(uint32_t first, uint32_t hosts, uint32_t attempt) {
  std::string input = kNet + "\n" + kDev + "\n";
  input += static_cast<char>(attempt >> 24);
  input += static_cast<char>(attempt >> 16);
  input += static_cast<char>(attempt >> 8);
  input += static_cast<char>(attempt);
  crypto::Digest d = crypto::Sha256Sum(crypto::AsBytes(input));
  uint32_t v = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  return netip::AddrFromV4(first + v % hosts + 1).String();
}

TEST(VirtualIPv4Test, Candidates) {
  uint32_t first = netip::ParseAddr("10.253.0.0")->V4();
  for (uint32_t attempt : {0u, 1u, 2u, 0x01020304u}) {
    // The leading space and the set host bits in the range text show that the range is normalised
    // before use; 0x01020304 gives each attempt byte a different value.
    auto c = DeriveVirtualIPv4CandidateInCIDR(" 10.253.7.7/16", kNet, kDev, attempt);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, ExpectedCandidate(first, 65534, attempt)) << attempt;
  }
  first = netip::ParseAddr("172.20.3.0")->V4();
  auto c = DeriveVirtualIPv4CandidateInCIDR("172.20.3.0/24", kNet, kDev, 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, ExpectedCandidate(first, 254, 0));
  // Refused because they lie outside the blocks, are shorter than /16, or do not parse.
  for (std::string_view bad : {"192.168.0.0/24", "10.0.0.0/8", "x"}) {
    auto r = DeriveVirtualIPv4CandidateInCIDR(bad, kNet, kDev, 0);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidVirtualIPv4CIDR));
  }
}

TEST(VirtualIPv4Test, AllocationFollowsAttempts) {
  auto c0 = DeriveVirtualIPv4CandidateInCIDR("", kNet, kDev, 0);
  auto c1 = DeriveVirtualIPv4CandidateInCIDR("", kNet, kDev, 1);
  auto c2 = DeriveVirtualIPv4CandidateInCIDR("", kNet, kDev, 2);
  ASSERT_TRUE(c0 && c1 && c2);
  // The later cases assume consecutive candidates differ, so the test stops here if they collide.
  ASSERT_NE(*c0, *c1);
  ASSERT_NE(*c1, *c2);
  struct Case {
    std::unordered_set<std::string> taken;
    std::string want;
  } cases[] = {
      {{}, *c0},
      {{"10.253.0.1", "10.253.255.254"}, *c0 == "10.253.0.1" ? *c1 : *c0},
      {{*c0}, *c1},
      {{*c0, *c1}, *c2 == *c0 ? "" : *c2},
  };
  for (const auto& c : cases) {
    if (c.want.empty()) {
      continue;
    }
    auto got = AllocateVirtualIPv4InCIDR("10.253.0.0/16", kNet, kDev, c.taken);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  auto bad = AllocateVirtualIPv4InCIDR("10.0.0.0/8", kNet, kDev, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidVirtualIPv4CIDR));
}

// A /24 has 254 usable hosts: allocation fills every one of them without ever handing out the
// network or broadcast address, and reports exhaustion only once none is left.
TEST(VirtualIPv4Test, AllocationFillsTheRangeAndExhausts) {
  std::unordered_set<std::string> taken;
  // Each of 254 devices takes a fresh address, and the insert check proves no address is handed
  // out twice; the 255th allocation must then fail.
  for (int i = 0; i < 254; ++i) {
    auto got = AllocateVirtualIPv4InCIDR("10.9.8.0/24", kNet, "dev" + std::to_string(i), taken);
    ASSERT_TRUE(got) << "device " << i << " with " << taken.size() << " taken";
    EXPECT_TRUE(VirtualIPv4InCIDR(*got, "10.9.8.0/24")) << *got;
    EXPECT_TRUE(taken.insert(*got).second) << *got;
  }
  auto full = AllocateVirtualIPv4InCIDR("10.9.8.0/24", kNet, kDev, taken);
  ASSERT_FALSE(full);
  EXPECT_TRUE(errors::Is(full.error(), ErrVirtualIPv4PoolExhausted));
}

// With one address left, every device gets it, including those whose hashed candidates all miss
// it; with two left, those devices get the lower one.
TEST(VirtualIPv4Test, LastFreeAddressesGoToEveryDevice) {
  struct Case {
    std::vector<std::string> free;
    std::string want_fallback;
  } cases[] = {
      {{"10.9.8.1"}, "10.9.8.1"},
      {{"10.9.8.254"}, "10.9.8.254"},
      {{"10.9.8.77"}, "10.9.8.77"},
      {{"10.9.8.200", "10.9.8.13"}, "10.9.8.13"},
  };
  for (const auto& c : cases) {
    std::unordered_set<std::string> taken;
    // Starts from a full /24 and frees only the case's addresses.
    for (int i = 1; i <= 254; ++i) {
      taken.insert("10.9.8." + std::to_string(i));
    }
    for (const auto& f : c.free) {
      taken.erase(f);
    }
    int missed_every_candidate = 0;
    for (int i = 0; i < 200; ++i) {
      std::string dev = "dev" + std::to_string(i);
      bool hashed_hit = false;
      // Replays the allocator's hashed attempts to tell whether this device reaches the fallback
      // scan.
      for (uint32_t attempt = 0; attempt < 254 && !hashed_hit; ++attempt) {
        hashed_hit =
            !taken.contains(*DeriveVirtualIPv4CandidateInCIDR("10.9.8.0/24", kNet, dev, attempt));
      }
      auto got = AllocateVirtualIPv4InCIDR("10.9.8.0/24", kNet, dev, taken);
      ASSERT_TRUE(got) << c.want_fallback << " " << dev;
      EXPECT_FALSE(taken.contains(*got)) << *got;
      if (!hashed_hit) {
        ++missed_every_candidate;
        // Only devices that miss every hashed candidate must get the lowest free address; the
        // others may get any free one.
        EXPECT_EQ(*got, c.want_fallback) << dev;
      }
    }
    // The table only shows the fallback if some device needs it.
    EXPECT_GT(missed_every_candidate, 0) << c.want_fallback;
  }
}

// The default /16's first and last addresses are refused and a mapped address is accepted. An
// address written with a prefix length does not parse as an address.
TEST(VirtualIPv4Test, InCIDR) {
  struct Case {
    std::string_view addr;
    std::string_view cidr;
    bool want;
  } cases[] = {
      {"10.253.0.0", "", false},
      {"10.253.255.255", "", false},
      {"10.253.0.1", "", true},
      {" 10.253.255.254 ", "10.253.0.0/16", true},
      {"::ffff:10.253.0.1", "", true},
      {"10.254.0.1", "", false},
      {"10.9.8.255", "10.9.8.0/24", false},
      {"10.9.8.7", "10.9.8.0/24", true},
      {"10.9.8.7", "192.168.0.0/24", false},
      {"fd00::1", "", false},
      {"", "", false},
      {"10.253.0.1/32", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VirtualIPv4InCIDR(c.addr, c.cidr), c.want) << c.addr << " in " << c.cidr;
  }
}

TEST(VirtualIPv4Test, UsableHosts) {
  struct Case {
    std::string_view prefix;
    int64_t want;
  } cases[] = {{"10.0.0.0/16", 65534}, {"10.0.0.0/24", 254}, {"10.0.0.0/30", 2},
               {"10.0.0.0/31", 0},     {"10.0.0.0/32", 0},   {"fd00::/64", 0}};
  for (const auto& c : cases) {
    auto p = netip::ParsePrefix(c.prefix);
    ASSERT_TRUE(p) << c.prefix;
    // The /31 and /32 cases show the count bottoms out at zero rather than going negative.
    EXPECT_EQ(usableVirtualIPv4Hosts(*p), c.want) << c.prefix;
  }
}

TEST(VirtualIPv4Test, UsableVirtualIPv4HasOneSpelling) {
  struct Case {
    std::string_view address;
    std::optional<std::string> want;
  } cases[] = {
      {"10.20.0.5", "10.20.0.5"},        {" 10.20.0.5\t", "10.20.0.5"},
      {"::ffff:10.20.0.5", "10.20.0.5"}, {"10.20.0.0", std::nullopt},  // the range's first address
      {"10.20.0.255", std::nullopt},                                   // and its last
      {"10.21.0.5", std::nullopt},       {"", std::nullopt},
      {"fd00::1", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every accepted spelling comes back as the same plain dotted-decimal text.
    EXPECT_EQ(UsableVirtualIPv4(c.address, "10.20.0.0/24"), c.want) << c.address;
  }
}

}  // namespace
}  // namespace corvanlink::control
