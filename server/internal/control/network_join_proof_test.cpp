/*
 * Checks name normalisation and join selector computation, including the whitespace and case each
 * accepts and the error each failure maps to. It also checks that validating a stored network's
 * proof keeps its other fields, and runs the slow derivation from name and secret only for its
 * three outcomes.
 */
#include "server/internal/control/network_join_proof.h"

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "protocol/requestproof/requestproof.h"
#include "server/internal/control/errors.h"

namespace corvanlink::control {
namespace {

// Exactly 32 bytes, the only key length a selector accepts.
const std::vector<uint8_t> kKey(32, 0x42);

TEST(NetworkJoinProofTest, NormalizeNetworkName) {
  // Trimmed and lower-cased; the dot and the underscore survive.
  EXPECT_EQ(*NormalizeNetworkName("  Office.NET_1 "), "office.net_1");
  // The last entry is built with an explicit length of 3 so that its NUL byte stays inside the
  // name.
  for (std::string_view bad :
       {std::string_view(), std::string_view("   "), std::string_view("has space"),
        std::string_view("slash/"), std::string_view("x\0y", 3)}) {
    auto r = NormalizeNetworkName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(errors::Is(r.error(), ErrNotFound));
  }
}

TEST(NetworkJoinProofTest, Selector) {
  auto s = NetworkJoinProofSelector(" Office ", kKey);
  ASSERT_TRUE(s);
  // The selector is computed over the normalised name, so " Office " and "OFFICE" both give the
  // selector of "office".
  EXPECT_EQ(*s, *requestproof::JoinSelector("office", kKey));
  EXPECT_EQ(*NetworkJoinProofSelector("OFFICE", kKey), *s);
  struct Case {
    std::string_view name;
    std::vector<uint8_t> key;
  } bad[] = {{"bad name", kKey},
             {"", kKey},
             {"office", std::vector<uint8_t>(31, 1)},
             {"office", std::vector<uint8_t>(33, 1)},
             {"office", {}}};
  for (const auto& c : bad) {
    auto r = NetworkJoinProofSelector(c.name, c.key);
    ASSERT_FALSE(r) << c.name << " " << c.key.size();
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidNetworkJoinProof));
  }
}

TEST(NetworkJoinProofTest, NormalizeNetworkJoinProof) {
  Network n;
  n.ID = "id";
  n.Name = " Office ";
  n.JoinProofPublicKey = kKey;
  // Surrounding whitespace in the stored selector is accepted because the check trims it.
  n.JoinProofSelector = "  " + *NetworkJoinProofSelector("office", kKey) + "\n";
  // A field the check does not touch, expected back unchanged, like the ID.
  n.EndpointTTLSeconds = 77;
  auto r = NormalizeNetworkJoinProof(n);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "office");
  EXPECT_EQ(r->JoinProofSelector, *NetworkJoinProofSelector("office", kKey));
  EXPECT_EQ(r->JoinProofPublicKey, kKey);
  EXPECT_EQ(r->EndpointTTLSeconds, 77);
  EXPECT_EQ(r->ID, "id");

  struct Case {
    std::string name;
    void (*mutate)(Network&);
  } cases[] = {
      {"selector of another name", [](Network& m) { m.Name = "other"; }},
      {"selector one character short",
       [](Network& m) { m.JoinProofSelector = m.JoinProofSelector.substr(0, 42); }},
      {"empty selector", [](Network& m) { m.JoinProofSelector.clear(); }},
      {"other key", [](Network& m) { m.JoinProofPublicKey[0] ^= 1; }},
      {"short key", [](Network& m) { m.JoinProofPublicKey.pop_back(); }},
      {"bad name", [](Network& m) { m.Name = "no good"; }},
  };
  for (const auto& c : cases) {
    Network m = *r;
    c.mutate(m);
    auto bad = NormalizeNetworkJoinProof(m);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidNetworkJoinProof)) << c.name;
  }
}

// The derivation is deliberately slow, so it runs only for the three outcomes that matter.
TEST(NetworkJoinProofTest, DeriveNetworkJoinProof) {
  const std::string secret = "correct horse battery staple, twice over";
  auto proof = DeriveNetworkJoinProof(" Office ", secret);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->PublicKey.size(), 32u);
  // The derived key and selector agree with the selector computed from that key and the normalised
  // name.
  EXPECT_EQ(proof->Selector, *NetworkJoinProofSelector("office", proof->PublicKey));

  auto bad_name = DeriveNetworkJoinProof("no good", secret);
  ASSERT_FALSE(bad_name);
  EXPECT_TRUE(errors::Is(bad_name.error(), ErrNotFound));

  // A secret of 23 'x' characters is refused as a secret, not as a name.
  auto bad_secret = DeriveNetworkJoinProof("office", std::string(23, 'x'));
  ASSERT_FALSE(bad_secret);
  EXPECT_TRUE(errors::Is(bad_secret.error(), ErrInvalidJoinSecret));
}

}  // namespace
}  // namespace corvanlink::control
