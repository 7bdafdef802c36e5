/*
 * Checks Derive against the known-answer records in the test data file, then checks that
 * derivation repeats, gives an identifier different from the key, and uses the token bytes exactly
 * as given.
 */
#include "protocol/discoverymaterial/discoverymaterial.h"

#include <gtest/gtest.h>

#include "platform/testing/vectors.h"

namespace corvanlink::discoverymaterial {
namespace {

// Copies a fixed array into a vector so it compares with the bytes Unhex returns.
std::vector<uint8_t> V(const std::array<uint8_t, kSize>& a) { return {a.begin(), a.end()}; }

TEST(DiscoveryMaterialTest, KnownAnswers) {
  auto records = testing::ReadVectors(CORVANLINK_TESTDATA_DIR "/vectors.txt");
  ASSERT_EQ(records.size(), 3u);
  for (auto& r : records) {
    // A token_hex of "-" stands for the empty token.
    std::string token = r["token_hex"] == "-" ? "" : testing::UnhexText(r["token_hex"]);
    Material m = Derive(token);
    EXPECT_EQ(V(m.DiscoveryID), testing::Unhex(r["discovery_id_hex"])) << token;
    EXPECT_EQ(V(m.DiscoveryKey), testing::Unhex(r["discovery_key_hex"])) << token;
  }
}

TEST(DiscoveryMaterialTest, DeterministicDistinctAndTokenTakenAsIs) {
  Material a = Derive("tok");
  Material b = Derive("tok");
  EXPECT_EQ(a.DiscoveryID, b.DiscoveryID);
  EXPECT_EQ(a.DiscoveryKey, b.DiscoveryKey);
  EXPECT_NE(a.DiscoveryID, a.DiscoveryKey);
  // No trimming: surrounding white space makes another token.
  EXPECT_NE(Derive(" tok").DiscoveryID, a.DiscoveryID);
}

}  // namespace
}  // namespace corvanlink::discoverymaterial
