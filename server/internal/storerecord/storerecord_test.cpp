/*
 * Checks both record parsers on one good record and on damaged ones, matching each failure to the
 * error that its first bad field gives.
 */
#include "server/internal/storerecord/storerecord.h"

#include <gtest/gtest.h>

#include "platform/base64url.h"
#include "server/internal/control/errors.h"
#include "server/internal/control/network_join_proof.h"
#include "server/internal/identity/identity.h"

namespace corvanlink::storerecord {
namespace {

const std::vector<uint8_t> kKey(32, 7);

TEST(StoreRecordTest, StoredDeviceIdentifierAndKey) {
  std::string id = base64url::Encode(std::vector<uint8_t>(32, 1));
  std::string key = base64url::Encode(kKey);
  // The leading space and trailing newline are trimmed, so the parsed identifier equals the plain
  // encoding.
  auto ok = ParseStoredDevice(" " + id + "\n", key);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->ID, id);
  EXPECT_EQ(ok->PublicKey, kKey);

  // Each case damages one field: an identifier shortened or empty, or a key shortened or with
  // padding appended.
  struct Case {
    std::string id, key;
    const Error& want;
  } cases[] = {
      {id.substr(1), key, identity::ErrInvalidDeviceID},
      {"", key, identity::ErrInvalidDeviceID},
      {id, key.substr(1), identity::ErrInvalidPublicKey},
      {id, key + "=", identity::ErrInvalidPublicKey},
      // The identifier is checked first.
      {"x", "y", identity::ErrInvalidDeviceID},
  };
  for (const auto& c : cases) {
    auto got = ParseStoredDevice(c.id, c.key);
    ASSERT_FALSE(got.ok()) << c.id << " " << c.key;
    EXPECT_TRUE(errors::Is(got.error(), c.want)) << got.error().message();
  }
}

TEST(StoreRecordTest, StoredNetworkIsNormalisedAndItsSelectorChecked) {
  control::Network n;
  n.ID = base64url::Encode(std::vector<uint8_t>(32, 2));
  n.Name = "office";
  // The selector is derived from this name and kKey, so a case that changes either the name or the
  // key no longer matches it.
  n.JoinProofSelector = *control::NetworkJoinProofSelector("office", kKey);
  std::string key = base64url::Encode(kKey);

  auto ok = NormalizeStoredNetwork(n, key);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->JoinProofPublicKey, kKey);
  // These fields were left unset and come back as the defaults that policy normalisation fills in.
  EXPECT_EQ(ok->BroadcastMode, "filtered");
  EXPECT_EQ(ok->UnderlayIPMode, "ipv4-only");
  EXPECT_EQ(ok->EndpointTTLSeconds, 45);
  EXPECT_EQ(ok->VirtualIPv4CIDR, "10.253.0.0/16");
  EXPECT_EQ(ok->MemberLimit, 255);

  // An endpoint TTL of 5 is out of range, so it fails in policy normalisation, which runs before
  // the selector check.
  control::Network bad_policy = n;
  bad_policy.EndpointTTLSeconds = 5;
  control::Network other_name = n;
  other_name.Name = "home";
  struct Case {
    control::Network network;
    std::string key;
    const Error& want;
  } cases[] = {
      {n, key.substr(2), identity::ErrInvalidPublicKey},
      {bad_policy, key, control::ErrInvalidEndpointTTL},
      {other_name, key, control::ErrInvalidNetworkJoinProof},
      {n, base64url::Encode(std::vector<uint8_t>(32, 8)), control::ErrInvalidNetworkJoinProof},
  };
  for (const auto& c : cases) {
    auto got = NormalizeStoredNetwork(c.network, c.key);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(errors::Is(got.error(), c.want)) << got.error().message();
  }
}

}  // namespace
}  // namespace corvanlink::storerecord
