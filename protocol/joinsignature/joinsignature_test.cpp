/*
 * Tests the join device signature. One known-answer vector from test data checks the key, message
 * bytes and signature byte for byte. One table shows that any changed field or signature fails
 * Verify. Another shows Message refusing each input just past its bounds while accepting the
 * bounds themselves.
 */
#include "protocol/joinsignature/joinsignature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base64url.h"
#include "platform/testing/vectors.h"

namespace corvanlink::joinsignature {
namespace {

// Copies a fixed-size signature into a vector so table cases can truncate or edit it.
std::vector<uint8_t> Bytes(const crypto::Ed25519Signature& s) { return {s.begin(), s.end()}; }

// The vector was computed apart from this code: the message rebuilt from its layout and signed
// with openssl.
TEST(JoinSignatureTest, KnownAnswer) {
  // Only the first record of the vector file is used.
  auto r = testing::ReadVectors(CORVANLINK_TESTDATA_DIR "/vector.txt").at(0);
  auto key = crypto::Ed25519PrivateKey::FromSeed(testing::Unhex(r["seed_hex"]));
  auto pub = key.PublicKey();
  // Checking the key first means a later mismatch points at the message or signature rather than
  // the seed.
  ASSERT_EQ(base64url::Encode(pub), r["public_key"]);
  std::vector<uint8_t> nonce = testing::Unhex(r["nonce_hex"]);
  Result<Time> stamp = ParseRFC3339(r["timestamp"]);
  ASSERT_TRUE(stamp.ok());
  auto message = Message(nonce, *stamp, r["network_name"], pub);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(*message, testing::Unhex(r["message_hex"]));
  auto signature = Sign(key, nonce, *stamp, r["network_name"]);
  ASSERT_TRUE(signature.ok());
  EXPECT_EQ(base64url::Encode(*signature), r["device_signature"]);
  EXPECT_TRUE(Verify(pub, nonce, *stamp, r["network_name"], *signature));
}

// A signature holds for the one join it was made for: any other nonce, time, network or key
// refuses it.
TEST(JoinSignatureTest, VerifiesOnlyWhatWasSigned) {
  // Seeds of all 7s and all 8s give two fixed, different keys.
  const auto key = crypto::Ed25519PrivateKey::FromSeed(std::vector<uint8_t>(32, 7));
  const auto other_key = crypto::Ed25519PrivateKey::FromSeed(std::vector<uint8_t>(32, 8));
  const std::vector<uint8_t> nonce(16, 0xA5);
  const Time at = Time::Date(2026, 3, 1, 12, 0, 5, 123456789);
  const std::vector<uint8_t> good = Bytes(*Sign(key, nonce, at, "office"));
  std::vector<uint8_t> flipped = good;
  // Flips one bit of the signature.
  flipped[17] ^= 0x04;
  std::vector<uint8_t> other_nonce = nonce;
  // Flips the last bit of the nonce, keeping its length valid.
  other_nonce[15] ^= 1;
  const auto pub = key.PublicKey();
  const auto other_pub = other_key.PublicKey();
  const std::vector<uint8_t> pub_bytes(pub.begin(), pub.end());
  const std::vector<uint8_t> other_pub_bytes(other_pub.begin(), other_pub.end());
  struct Case {
    std::string name;
    std::vector<uint8_t> public_key;
    std::vector<uint8_t> nonce;
    Time at;
    std::string network;
    std::vector<uint8_t> signature;
    bool want;
  } cases[] = {
      {"as signed", pub_bytes, nonce, at, "office", good, true},
      {"the name as a device may write it", pub_bytes, nonce, at, " Office ", good, true},
      {"another network", pub_bytes, nonce, at, "office2", good, false},
      {"another device key", other_pub_bytes, nonce, at, "office", good, false},
      {"signed by another key", pub_bytes, nonce, at, "office",
       Bytes(*Sign(other_key, nonce, at, "office")), false},
      {"another nonce", pub_bytes, other_nonce, at, "office", good, false},
      {"one nanosecond later", pub_bytes, nonce, at.Add(Duration::Nanoseconds(1)), "office", good,
       false},
      {"one second earlier", pub_bytes, nonce, at.Add(-Duration::Seconds(1)), "office", good,
       false},
      {"a flipped bit", pub_bytes, nonce, at, "office", flipped, false},
      {"no signature", pub_bytes, nonce, at, "office", {}, false},
      {"a short signature", pub_bytes, nonce, at, "office", {good.begin(), good.end() - 1}, false},
  };
  // Message trims and lowercases " Office " to "office", so that case verifies with the original
  // signature; each other case changes one input or the signature.
  for (const auto& c : cases) {
    EXPECT_EQ(Verify(c.public_key, c.nonce, c.at, c.network, c.signature), c.want) << c.name;
  }
}

TEST(JoinSignatureTest, InputsOutOfBounds) {
  // Thirty-two bytes of 1 serve as a key because Message checks only the key's length.
  const std::vector<uint8_t> key(32, 1);
  const Time at = Time::Date(2026, 3, 1, 12, 0, 5, 0);
  struct Case {
    std::string name;
    std::vector<uint8_t> nonce;
    std::string network;
    std::vector<uint8_t> key;
  } cases[] = {
      {"short nonce", std::vector<uint8_t>(15, 1), "office", key},
      {"long nonce", std::vector<uint8_t>(65, 1), "office", key},
      {"blank network", std::vector<uint8_t>(16, 1), " ", key},
      {"network with a space", std::vector<uint8_t>(16, 1), "my office", key},
      {"network too long", std::vector<uint8_t>(16, 1), std::string(65, 'n'), key},
      {"short key", std::vector<uint8_t>(16, 1), "office", std::vector<uint8_t>(31, 1)},
  };
  // Each case breaks one bound: 15 or 65 nonce bytes, a name blank after trimming, a space inside
  // the name, 65 name bytes, and a 31-byte key.
  for (const auto& c : cases) {
    auto m = Message(c.nonce, at, c.network, c.key);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_TRUE(errors::Is(m.error(), ErrInvalidJoinSignatureInput)) << c.name;
  }
  // The bounds themselves are accepted.
  EXPECT_TRUE(Message(std::vector<uint8_t>(16, 1), at, "o", key).ok());
  // Sixty-four nonce bytes and a 64-byte name are the upper bounds; 16 bytes and one character are
  // the lower.
  EXPECT_TRUE(Message(std::vector<uint8_t>(64, 1), at, std::string(64, 'n'), key).ok());
}

}  // namespace
}  // namespace corvanlink::joinsignature
