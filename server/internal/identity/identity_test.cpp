/*
 * Checks the identity helpers against their rules: derived IDs match the base64url SHA-256 digest,
 * wrong key lengths and malformed ID text fail with the matching error, keys survive encoding and
 * a trimmed decode, and names are trimmed, bounded and screened.
 */
#include "server/internal/identity/identity.h"

#include <gtest/gtest.h>

#include "platform/base64url.h"
#include "platform/crypto.h"

namespace corvanlink::identity {
namespace {

TEST(IdentityTest, DeriveDeviceID) {
  std::vector<uint8_t> key(32, 0xAB);
  auto id = DeriveDeviceID(key);
  ASSERT_TRUE(id);
  // 32 bytes are 256 bits, which at 6 bits per character need 43 characters without padding.
  EXPECT_EQ(id->size(), 43u);
  EXPECT_EQ(id->find('='), std::string::npos);
  EXPECT_EQ(*id, base64url::Encode(crypto::Sha256Sum(key)));
  for (size_t n : {0, 31, 33}) {
    auto bad = DeriveDeviceID(std::vector<uint8_t>(n, 1));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidPublicKey));
  }
}

TEST(IdentityTest, ParseDeviceID) {
  std::string id = base64url::Encode(std::vector<uint8_t>(32, 0xFB));
  EXPECT_EQ(*ParseDeviceID("  " + id + "\n"), id);
  std::string standard = id;
  // '+' belongs to standard base64 and is not in the base64url alphabet.
  standard[0] = '+';
  // 42 characters decode to fewer than 32 bytes, and "AA" adds a 33rd byte. The padded and empty
  // forms fail the exact decode too.
  for (const std::string& bad : {std::string(), id.substr(0, 42), standard, id + "=", id + "AA"}) {
    auto r = ParseDeviceID(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidDeviceID));
  }
}

TEST(IdentityTest, PublicKeyRoundTrip) {
  std::vector<uint8_t> key(32, 9);
  auto text = EncodePublicKey(key);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 43u);
  EXPECT_EQ(*DecodePublicKey(" " + *text + " "), key);
  EXPECT_FALSE(EncodePublicKey(std::vector<uint8_t>(31)));
  // Dropping one character leaves 42, too short for a 32-byte key.
  EXPECT_FALSE(DecodePublicKey(text->substr(1)));
}

TEST(IdentityTest, ValidateDeviceName) {
  // "\xC2\x85" is U+0085, a C1 control; "\xC4\x80" is U+0100, just above that range; a lone "\xff"
  // is invalid UTF-8.
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {std::string(64, 'a'), true, std::string(64, 'a')},
      {std::string(65, 'a'), false, ""},
      {"  laptop  ", true, "laptop"},
      {"lap\ttop", false, ""},
      {"lap\xC2\x85top", false, ""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xC4\x80", true, "\xC4\x80"},
      {"bad\xff", false, ""},
      {"   ", false, ""},
      {"del\x7f", false, ""},
  };
  for (const auto& c : cases) {
    auto r = ValidateDeviceName(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (r.ok()) {
      EXPECT_EQ(*r, c.out);
    } else {
      EXPECT_TRUE(errors::Is(r.error(), ErrInvalidDeviceName));
    }
  }
}

}  // namespace
}  // namespace corvanlink::identity
