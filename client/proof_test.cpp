/*
 * Tests ProofSigner against a recorded vector and against the requestproof checks on the receiving
 * side. The vector test fixes the time stamp and nonce, so the header must match byte for byte.
 * The other tests let the signer choose, or pass their own values, and then run the header through
 * ParseAndValidate and the matching Verify function. They cover device and join signers and the
 * nonce lengths that Header accepts.
 */
#include "client/proof.h"

#include <gtest/gtest.h>

#include "platform/base64url.h"
#include "platform/testing/vectors.h"

namespace corvanlink::client {
namespace {

using Bytes = std::vector<uint8_t>;

// Adjacent string literals join at compile time, so this names the testdata directory under the
// protocol's requestproof package.
const std::string kVectors = CORVANLINK_PROTOCOL_TESTDATA_DIR "/requestproof/testdata/";

TEST(ProofSignerTest, DeviceProofMatchesTheIndependentVector) {
  auto r = testing::ReadVectors(kVectors + "device_proof_vector.txt").at(0);
  auto key = crypto::Ed25519PrivateKey::FromSeed(testing::Unhex(r["seed_hex"]));
  ProofSigner signer = ProofSigner::ForDevice(key);
  EXPECT_EQ(signer.Kind(), "device");
  Bytes body = testing::Unhex(r["body_hex"]);
  Request request{.Method = r["method"],
                  .Path = r["path"],
                  .RawQuery = r["query"],
                  .Body = body,
                  .AccessToken = r["token"]};
  // Both the time stamp and the nonce come from the vector, which makes the signed header
  // deterministic and lets it equal the recorded one exactly.
  auto header =
      signer.Header(request, *ParseRFC3339(r["timestamp"]), testing::Unhex(r["nonce_hex"]));
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(*header, r["header"]);
  // The signer's identity sits in the header as a field bounded by ";i=" and ";".
  EXPECT_NE(header->find(";i=" + signer.Identity() + ";"), std::string::npos);
}

TEST(ProofSignerTest, FreshHeadersVerifyOnTheServerSide) {
  auto key = crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 3));
  ProofSigner signer = ProofSigner::ForDevice(key);
  std::string body = "{\"name\":\"laptop\"}";
  Request request{.Method = "POST",
                  .Path = "/v1/devices/rename",
                  .RawQuery = "",
                  .Body = crypto::AsBytes(body),
                  .AccessToken = "token"};
  auto a = signer.Header(request);
  auto b = signer.Header(request);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);  // a new nonce every time
  // The header is validated against the current time, and the signer also stamps it with the
  // current time.
  auto proof = requestproof::ParseAndValidate(*a, 1 << 20, Duration::Seconds(300), Time::Now());
  ASSERT_TRUE(proof.ok());
  EXPECT_EQ(proof->Identity, DeviceID(key.PublicKey()));
  EXPECT_EQ(proof->Nonce.size(), kProofNonceBytes);
  auto pub = key.PublicKey();
  // The arguments repeat the request's method, path, empty query and token, so the signature only
  // verifies if Header signed those same values.
  EXPECT_TRUE(
      requestproof::VerifyDevice("POST", "/v1/devices/rename", "", "token", nullptr, *proof, pub)
          .ok());
  // The body is checked on its own, against the parsed proof.
  EXPECT_TRUE(requestproof::VerifyBody(crypto::AsBytes(body), *proof).ok());
}

TEST(ProofSignerTest, JoinProofVerifiesWithTheStoredPublicSide) {
  auto r = testing::ReadVectors(kVectors + "join_vectors.txt").at(0);
  auto pair =
      DeriveJoinKeyPair(testing::UnhexText(r["name_hex"]), testing::UnhexText(r["secret_hex"]));
  ASSERT_TRUE(pair.ok());
  ProofSigner signer = ProofSigner::ForJoin(*pair);
  EXPECT_EQ(signer.Kind(), "join");
  EXPECT_EQ(signer.Identity(), r["selector"]);
  Request request{.Method = "POST", .Path = "/v1/networks/join"};
  Time now = Time::Now();
  // A 16-byte nonce, the shortest that NonceBounds accepts, and the same now is passed to
  // ParseAndValidate below.
  auto header = signer.Header(request, now, Bytes(16, 9));
  ASSERT_TRUE(header.ok());
  auto proof = requestproof::ParseAndValidate(*header, 0, Duration::Seconds(300), now);
  ASSERT_TRUE(proof.ok());
  EXPECT_TRUE(requestproof::VerifyJoin("POST", "/v1/networks/join", "", "", nullptr, *proof,
                                       r["selector"], testing::Unhex(r["public_key_hex"]))
                  .ok());
}

TEST(ProofSignerTest, NonceBounds) {
  ProofSigner signer = ProofSigner::ForDevice(crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 3)));
  Request request{.Method = "GET", .Path = "/v1/me"};
  // 15 and 65 lie just outside the accepted 16 to 64 byte range, and 0 is the empty nonce.
  for (size_t n : {0u, 15u, 65u}) {
    EXPECT_FALSE(signer.Header(request, Time::Now(), Bytes(n, 1)).ok()) << n;
  }
  for (size_t n : {16u, 64u}) {
    EXPECT_TRUE(signer.Header(request, Time::Now(), Bytes(n, 1)).ok()) << n;
  }
}

}  // namespace
}  // namespace corvanlink::client
