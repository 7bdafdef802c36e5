/*
 * Tests network ID creation and parsing, each policy normaliser with its defaults, bounds and
 * errors, and the first-failure order of NormalizeNetworkPolicy. It also pins the exact digest
 * layout of NetworkPolicyRevision and which field changes move it.
 */
#include "server/internal/control/network_policy.h"

#include <gtest/gtest.h>

#include "platform/base64url.h"
#include "platform/crypto.h"
#include "server/internal/control/errors.h"

namespace corvanlink::control {
namespace {

// A well-formed ID: 32 bytes of 7, encoded.
const std::string kNetworkID = base64url::Encode(std::vector<uint8_t>(32, 7));

TEST(NetworkIDTest, NewAndParse) {
  auto a = NewNetworkID();
  auto b = NewNetworkID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  // Two fresh IDs differ, as each comes from new random bytes.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*ParseNetworkID(*a), *a);
  EXPECT_EQ(*ParseNetworkID(" " + kNetworkID + "\n"), kNetworkID);
  std::string standard = kNetworkID;
  // '+' belongs to standard base64, not base64url, so this copy must be refused.
  standard[3] = '+';
  // Refused: empty, blank, 42 characters, 44 characters, a standard-alphabet character, an
  // encoding of 31 bytes, and trailing padding.
  for (const std::string& bad :
       {std::string(), std::string("  "), kNetworkID.substr(0, 42), kNetworkID + "A", standard,
        base64url::Encode(std::vector<uint8_t>(31, 1)), kNetworkID + "="}) {
    auto r = ParseNetworkID(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(errors::Is(r.error(), ErrNotFound));
  }
}

TEST(NetworkPolicyTest, Modes) {
  struct Case {
    std::string in;
    Result<std::string> (*fn)(std::string_view);
    // want is empty only in the refused cases, where err is set instead.
    std::string want;  // empty: refused with err
    const Error* err;
  } cases[] = {
      {"", NormalizeBroadcastMode, "filtered", nullptr},
      {" ALL ", NormalizeBroadcastMode, "all", nullptr},
      {"Filtered", NormalizeBroadcastMode, "filtered", nullptr},
      {"broadcast", NormalizeBroadcastMode, "", &ErrInvalidBroadcastMode},
      {"", NormalizeUnderlayIPMode, "ipv4-only", nullptr},
      {"\tDual-Stack", NormalizeUnderlayIPMode, "dual-stack", nullptr},
      {"ipv6-only", NormalizeUnderlayIPMode, "ipv6-only", nullptr},
      {"ipv4", NormalizeUnderlayIPMode, "", &ErrInvalidUnderlayIPMode},
  };
  for (const auto& c : cases) {
    auto r = c.fn(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(errors::Is(r.error(), *c.err)) << c.in;
    }
  }
}

TEST(NetworkPolicyTest, EndpointTTL) {
  struct Case {
    int64_t in;
    int64_t want;  // 0: refused
  } cases[] = {{0, 45}, {10, 10}, {600, 600}, {45, 45}, {9, 0}, {601, 0}, {-1, 0}, {-45, 0}};
  for (const auto& c : cases) {
    auto r = NormalizeEndpointTTLSeconds(c.in);
    if (c.want == 0) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(errors::Is(r.error(), ErrInvalidEndpointTTL));
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(NetworkPolicyTest, MemberLimitPerRange) {
  struct Case {
    int64_t limit;
    std::string cidr;
    int64_t want;  // 0: refused with err
    const Error* err;
  } cases[] = {
      {0, "10.1.2.0/24", 254, nullptr},
      {254, "10.1.2.0/24", 254, nullptr},
      {255, "10.1.2.0/24", 0, &ErrInvalidNetworkMemberLimit},
      {0, "10.1.0.0/16", 255, nullptr},
      {0, "", 255, nullptr},
      {0, "10.1.2.0/23", 255, nullptr},
      {255, "10.1.0.0/16", 255, nullptr},
      {256, "10.1.0.0/16", 0, &ErrInvalidNetworkMemberLimit},
      {1, "10.1.0.0/16", 1, nullptr},
      {-1, "10.1.0.0/16", 0, &ErrInvalidNetworkMemberLimit},
      {5, "192.168.0.0/24", 0, &ErrInvalidVirtualIPv4CIDR},
  };
  for (const auto& c : cases) {
    auto r = NormalizeNetworkMemberLimit(c.limit, c.cidr);
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << c.limit << " " << c.cidr;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.limit << " " << c.cidr;
      EXPECT_TRUE(errors::Is(r.error(), *c.err)) << c.limit << " " << c.cidr;
    }
  }
}

TEST(NetworkPolicyTest, NormalizeNetworkPolicy) {
  Network n;
  n.ID = kNetworkID;
  n.Name = "Keep Me";
  // Only ID and Name are set, so every policy field comes back as its default and Name is kept.
  auto r = NormalizeNetworkPolicy(n);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->BroadcastMode, "filtered");
  EXPECT_EQ(r->UnderlayIPMode, "ipv4-only");
  EXPECT_EQ(r->EndpointTTLSeconds, 45);
  EXPECT_EQ(r->VirtualIPv4CIDR, "10.253.0.0/16");
  EXPECT_EQ(r->MemberLimit, 255);
  EXPECT_EQ(r->Name, "Keep Me");
  EXPECT_EQ(r->ID, kNetworkID);

  n.VirtualIPv4CIDR = " 172.16.9.9/24 ";
  r = NormalizeNetworkPolicy(n);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->VirtualIPv4CIDR, "172.16.9.0/24");
  EXPECT_EQ(r->MemberLimit, 254);

  // The first failure, in field order, decides.
  struct Case {
    void (*mutate)(Network&);
    const Error* err;
  } cases[] = {
      {[](Network& m) {
         m.BroadcastMode = "x";
         m.UnderlayIPMode = "x";
       },
       &ErrInvalidBroadcastMode},
      {[](Network& m) {
         m.UnderlayIPMode = "x";
         m.EndpointTTLSeconds = 1;
       },
       &ErrInvalidUnderlayIPMode},
      {[](Network& m) {
         m.EndpointTTLSeconds = 1;
         m.VirtualIPv4CIDR = "x";
       },
       &ErrInvalidEndpointTTL},
      {[](Network& m) {
         m.VirtualIPv4CIDR = "x";
         m.MemberLimit = -1;
       },
       &ErrInvalidVirtualIPv4CIDR},
      {[](Network& m) {
         m.VirtualIPv4CIDR = "10.0.0.0/24";
         m.MemberLimit = 255;
       },
       &ErrInvalidNetworkMemberLimit},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each case starts from a fresh default network, so only its two mutations differ.
    Network m;
    m.ID = kNetworkID;
    cases[i].mutate(m);
    auto bad = NormalizeNetworkPolicy(m);
    ASSERT_FALSE(bad) << i;
    EXPECT_TRUE(errors::Is(bad.error(), *cases[i].err)) << i;
  }
}

TEST(NetworkPolicyTest, RevisionHashesIDAndPolicy) {
  Network n;
  n.ID = kNetworkID;
  // The digest layout devices rely on: each field followed by one zero byte.
  std::string input = kNetworkID + '\0' + "filtered" + '\0' + "ipv4-only" + '\0' + "45" + '\0' +
                      "10.253.0.0/16" + '\0';
  std::string want = base64url::Encode(crypto::Sha256Sum(crypto::AsBytes(input)));
  EXPECT_EQ(NetworkPolicyRevision(n), want);

  Network invalid = n;
  invalid.BroadcastMode = "nonsense";
  invalid.EndpointTTLSeconds = 46;
  // Even though 46 is a valid TTL, the bad broadcast mode makes the whole policy count as default.
  EXPECT_EQ(NetworkPolicyRevision(invalid), want);  // an unusable policy counts as the default

  struct Case {
    std::string name;
    void (*mutate)(Network&);
    bool changes;
  } cases[] = {
      {"ttl", [](Network& m) { m.EndpointTTLSeconds = 46; }, true},
      {"ttl default spelled out", [](Network& m) { m.EndpointTTLSeconds = 45; }, false},
      {"broadcast", [](Network& m) { m.BroadcastMode = "all"; }, true},
      {"broadcast case", [](Network& m) { m.BroadcastMode = "FILTERED"; }, false},
      {"underlay", [](Network& m) { m.UnderlayIPMode = "dual-stack"; }, true},
      {"cidr", [](Network& m) { m.VirtualIPv4CIDR = "10.1.0.0/16"; }, true},
      {"id", [](Network& m) { m.ID += "x"; }, true},
      {"member limit", [](Network& m) { m.MemberLimit = 3; }, false},
      {"name", [](Network& m) { m.Name = "other"; }, false},
      {"join proof", [](Network& m) { m.JoinProofSelector = "s"; }, false},
      {"times", [](Network& m) { m.UpdatedAt = Time::Date(2030, 1, 1, 0, 0, 0, 0); }, false},
  };
  // Normalised spellings of the defaults leave the digest unchanged; only ID, broadcast, underlay,
  // TTL and range move it.
  for (const auto& c : cases) {
    Network m = n;
    c.mutate(m);
    // Fails both when an expected change is missing and when an unexpected one appears.
    EXPECT_EQ(NetworkPolicyRevision(m) != want, c.changes) << c.name;
  }
}

}  // namespace
}  // namespace corvanlink::control
