#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace corvanlink::crypto {
namespace {

std::string Hex(Bytes b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::vector<uint8_t> Unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(CryptoTest, Sha256AndHmacKnownAnswers) {
  EXPECT_EQ(Hex(Sha256Sum(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.Update("a").Update("bc");
  EXPECT_EQ(h.Final(), Sha256Sum(AsBytes("abc")));
  // RFC 4231 test case 2.
  const char* want = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  EXPECT_EQ(Hex(HmacSha256Sum(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))), want);
  HmacSha256 mac(AsBytes("Jefe"));
  mac.Update("what do ya ").Update("want for nothing?");
  EXPECT_EQ(Hex(mac.Final()), want);
}

TEST(CryptoTest, Pbkdf2KnownAnswer) {
  std::vector<uint8_t> out(32);
  ASSERT_TRUE(Pbkdf2HmacSha256(AsBytes("password"), AsBytes("salt"), 1, out));
  EXPECT_EQ(Hex(out), "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
}

TEST(CryptoTest, AesGcmSealOpen) {
  std::vector<uint8_t> key(32, 1);
  std::vector<uint8_t> nonce(12, 2);
  auto sealed = AesGcmSeal(key, nonce, AsBytes("hello"), AsBytes("label"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 5 + kGcmTagSize);
  auto opened = AesGcmOpen(key, nonce, *sealed, AsBytes("label"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "hello");
  EXPECT_FALSE(AesGcmOpen(key, nonce, *sealed, AsBytes("other")));
  (*sealed)[0] ^= 1;
  EXPECT_FALSE(AesGcmOpen(key, nonce, *sealed, AsBytes("label")));
  EXPECT_FALSE(AesGcmOpen(key, nonce, Bytes(sealed->data(), 15), {}));
}

TEST(CryptoTest, AesGcmNonceFirst) {
  std::vector<uint8_t> key(32, 1);
  auto a = AesGcmSealRandomNonce(key, AsBytes("hello"), AsBytes("label"));
  auto b = AesGcmSealRandomNonce(key, AsBytes("hello"), AsBytes("label"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), kGcmNonceSize + 5 + kGcmTagSize);
  EXPECT_NE(*a, *b);  // fresh nonce every time
  // The layout is nonce, then what AesGcmSeal makes under that nonce.
  auto direct =
      AesGcmSeal(key, Bytes(a->data(), kGcmNonceSize), AsBytes("hello"), AsBytes("label"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(std::vector<uint8_t>(a->begin() + kGcmNonceSize, a->end()), *direct);
  auto opened = AesGcmOpenNonceFirst(key, *a, AsBytes("label"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "hello");
  EXPECT_FALSE(AesGcmOpenNonceFirst(key, *a, AsBytes("other")));
  EXPECT_FALSE(AesGcmOpenNonceFirst(key, Bytes(a->data(), kGcmNonceSize + kGcmTagSize - 1), {}));
  (*a)[0] ^= 1;
  EXPECT_FALSE(AesGcmOpenNonceFirst(key, *a, AsBytes("label")));
}

TEST(CryptoTest, Ed25519Rfc8032Test1) {
  auto seed = Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto key = Ed25519PrivateKey::FromSeed(seed);
  EXPECT_EQ(Hex(key.PublicKey()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = key.Sign({});
  EXPECT_EQ(Hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  auto pub = key.PublicKey();
  EXPECT_TRUE(Ed25519Verify(pub, {}, sig));
  EXPECT_FALSE(Ed25519Verify(pub, AsBytes("x"), sig));
  EXPECT_FALSE(Ed25519Verify(Bytes(pub.data(), 31), {}, sig));
  // The 64-byte form round-trips, and its public half is used as given when signing.
  auto same = Ed25519PrivateKey::FromBytes(key.Raw());
  EXPECT_EQ(same.Sign(AsBytes("m")), key.Sign(AsBytes("m")));
  std::vector<uint8_t> raw(key.Raw().begin(), key.Raw().end());
  raw[63] ^= 1;
  auto odd = Ed25519PrivateKey::FromBytes(raw);
  EXPECT_EQ(odd.PublicKey()[31], pub[31] ^ 1);
  EXPECT_NE(odd.Sign(AsBytes("m")), key.Sign(AsBytes("m")));
  auto other = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(other);
  EXPECT_NE(other->PublicKey(), pub);
}

TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abc")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abd")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("ab")));
}

TEST(CryptoTest, IsAllZero) {
  std::vector<uint8_t> key(32, 0);
  EXPECT_TRUE(IsAllZero(key));
  EXPECT_TRUE(IsAllZero({}));
  key[31] = 1;
  EXPECT_FALSE(IsAllZero(key));
}

}  // namespace
}  // namespace corvanlink::crypto
