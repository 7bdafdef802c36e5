/*
 * Checks that the session message prints its time stamp in UTC and appends the nonce raw. It also
 * checks that SignSession output verifies with the device's public key and that each call draws a
 * new nonce.
 */
#include "client/session.h"

#include <gtest/gtest.h>

#include "client/proof.h"
#include "platform/base64url.h"

namespace corvanlink::client {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(SessionTest, SigningMessageRewritesTheTimeInUTC) {
  // A zero, high bytes and a newline show that the nonce is appended unescaped.
  const Bytes nonce = {0, 1, 0xFE, 0xFF, '\n'};
  struct Case {
    std::string stamp, printed;
  } cases[] = {
      {"2026-01-02T05:04:05+02:00", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.250Z", "2026-01-02T03:04:05.25Z"},
      {"2026-01-01T23:04:05.000000001-04:00", "2026-01-02T03:04:05.000000001Z"},
  };
  // For example, 05:04:05+02:00 becomes 03:04:05Z, .250 prints as .25, and 23:04:05-04:00 rolls
  // over into the next day.
  for (const auto& c : cases) {
    auto msg = SessionSigningMessage("dev-id", *ParseRFC3339(c.stamp), nonce);
    std::string want = "session-v1\ndev-id\n" + c.printed + "\n";
    want.append(nonce.begin(), nonce.end());
    EXPECT_EQ(std::string(msg.begin(), msg.end()), want) << c.stamp;
  }
}

TEST(SessionTest, SignSessionVerifiesWithTheDeviceKey) {
  auto key = crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 6));
  // A non-UTC reading with 0.12 s of fraction. The expected Timestamp below is still UTC, with the
  // trailing zero dropped.
  Time now = Time::FromUnix(1772366405, 120000000).In(3600);
  auto proof = SignSession(key, now);
  ASSERT_TRUE(proof.ok());
  EXPECT_EQ(proof->Timestamp, "2026-03-01T12:00:05.12Z");
  auto nonce = base64url::Decode(proof->Nonce);
  auto signature = base64url::Decode(proof->Signature);
  ASSERT_TRUE(nonce && signature);
  EXPECT_EQ(nonce->size(), 32u);
  // Rebuilding the message from the non-UTC now must still yield the signed bytes, since the
  // message prints its time in UTC.
  auto msg = SessionSigningMessage(DeviceID(key.PublicKey()), now, *nonce);
  EXPECT_TRUE(crypto::Ed25519Verify(key.PublicKey(), msg, *signature));
  // The same time signed twice still differs, because the nonce is random.
  EXPECT_NE(SignSession(key, now)->Nonce, proof->Nonce);
}

}  // namespace
}  // namespace corvanlink::client
