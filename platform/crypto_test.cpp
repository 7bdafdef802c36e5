/*
 * Tests the crypto wrappers against fixed known answers and against libsodium's own SHA-256 and
 * HMAC, with lengths around the 64-byte block and inputs fed in pieces. The AES-256-GCM tests run
 * once per backend through a parameterized fixture that switches the global choice in SetUp and
 * restores it in TearDown, so every key in a test is built after the switch. Hex and Unhex convert
 * between bytes and lower-case hex so that results compare as strings.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace corvanlink::crypto {
namespace {

// Two lower-case characters per byte, high nibble first: 0xab becomes "ab", 0x05 becomes "05".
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
  // Reads whole pairs only, so an odd trailing character is dropped: "abc" yields the single byte
  // 0xab.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(CryptoTest, Sha256AndHmacKnownAnswers) {
  EXPECT_EQ(Hex(Sha256Sum(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  // Two updates must end in the same state as one update over the joined input.
  h.Update("a").Update("bc");
  EXPECT_EQ(h.Final(), Sha256Sum(AsBytes("abc")));
  // RFC 4231 test case 2.
  const char* want = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  // The one-shot helper keys a fresh HmacSha256 and finishes it.
  EXPECT_EQ(Hex(HmacSha256Sum(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))), want);
  // A keyed copy serves any number of messages, and a copy made halfway goes on from there.
  const HmacSha256 keyed(AsBytes("Jefe"));
  // The second pass copies keyed again, which shows that finishing a copy leaves the original's
  // keyed states untouched.
  for (int i = 0; i < 2; ++i) {
    HmacSha256 mac = keyed;
    mac.Update("what do ya ");
    // Copies the inner and outer states mid-message; both copies then finish on the same tail and
    // must agree.
    HmacSha256 rest = mac;
    EXPECT_EQ(Hex(rest.Update("want for nothing?").Final()), want);
    EXPECT_EQ(Hex(mac.Update("want for nothing?").Final()), want);
  }
  // RFC 4231 test case 6: a key longer than the hash's block is hashed first.
  const std::vector<uint8_t> long_key(131, 0xaa);
  // 131 bytes exceeds the 64-byte block, so the constructor keys with the key's SHA-256 digest.
  EXPECT_EQ(Hex(HmacSha256Sum(long_key,
                              AsBytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// Against libsodium's independent code, around the block boundaries: messages that fill the last
// block's length field exactly (55, 56) or cross into a second block, keys at the block size and
// just past it, and messages fed in two pieces.
TEST(CryptoTest, Sha256AndHmacAgreeWithLibsodium) {
  // The reference values come straight from libsodium, which must be initialised first.
  ASSERT_GE(sodium_init(), 0);
  std::vector<uint8_t> bytes(300);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // A fixed, varied pattern: byte i is (7i + 3) mod 256, so bytes[1] is 10.
    bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  const Bytes all(bytes);
  // 63, 64 and 65 straddle the point where the constructor switches to hashing the key; 0 gives an
  // all-zero padded key block.
  for (size_t key_len : {0, 1, 32, 63, 64, 65, 131}) {
    for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 200, 300}) {
      SCOPED_TRACE("key " + std::to_string(key_len) + ", message " + std::to_string(len));
      // The key is taken from the end of the pattern and the message from its start, so the two
      // differ for most lengths.
      const Bytes key = all.last(key_len);
      const Bytes msg = all.first(len);
      Digest want{};
      crypto_hash_sha256(want.data(), msg.data(), msg.size());
      Sha256 h;
      // Splits at a third: 65 bytes go in as 21 then 44; length 0 sends two empty updates.
      h.Update(msg.first(len / 3)).Update(msg.subspan(len / 3));
      EXPECT_EQ(h.Final(), want);
      crypto_auth_hmacsha256_state st;
      crypto_auth_hmacsha256_init(&st, key.data(), key.size());
      crypto_auth_hmacsha256_update(&st, msg.data(), msg.size());
      crypto_auth_hmacsha256_final(&st, want.data());
      HmacSha256 mac(key);
      // Splits at half, a different point from the SHA-256 case above.
      mac.Update(msg.first(len / 2)).Update(msg.subspan(len / 2));
      EXPECT_EQ(mac.Final(), want);
    }
  }
}

TEST(CryptoTest, Pbkdf2KnownAnswer) {
  std::vector<uint8_t> out(32);
  // One iteration, writing out.size() = 32 bytes.
  ASSERT_TRUE(Pbkdf2HmacSha256(AsBytes("password"), AsBytes("salt"), 1, out));
  EXPECT_EQ(Hex(out), "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
}

TEST(CryptoTest, AesGcmSealOpen) {
  std::vector<uint8_t> key(32, 1);
  std::vector<uint8_t> nonce(12, 2);
  auto sealed = AesGcmSeal(key, nonce, AsBytes("hello"), AsBytes("label"));
  ASSERT_TRUE(sealed);
  // Five plaintext bytes plus the 16-byte tag give 21.
  EXPECT_EQ(sealed->size(), 5 + kGcmTagSize);
  auto opened = AesGcmOpen(key, nonce, *sealed, AsBytes("label"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "hello");
  // The associated data is authenticated, so a different label fails the tag.
  EXPECT_FALSE(AesGcmOpen(key, nonce, *sealed, AsBytes("other")));
  (*sealed)[0] ^= 1;
  EXPECT_FALSE(AesGcmOpen(key, nonce, *sealed, AsBytes("label")));
  // 15 bytes cannot even hold a tag and are refused by the length check.
  EXPECT_FALSE(AesGcmOpen(key, nonce, Bytes(sealed->data(), 15), {}));
}

// Both AES-256-GCM implementations, each for the length of one test.
class AesGcmBackendTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Asking for libsodium takes effect only where the CPU has its instructions, so the result is
    // read back before deciding to skip.
    internal::UseSodiumAesGcm(GetParam());
    if (GetParam() && !internal::SodiumAesGcmInUse()) {
      GTEST_SKIP() << "no AES instructions for libsodium's AES-256-GCM";
    }
  }
  // Returns to "libsodium where available", the same choice the library starts with, so later
  // tests see the default.
  void TearDown() override { internal::UseSodiumAesGcm(true); }
};

INSTANTIATE_TEST_SUITE_P(Backends, AesGcmBackendTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           // Names each instantiation after its backend.
                           return p.param ? "libsodium" : "OpenSSL";
                         });

TEST_P(AesGcmBackendTest, KnownAnswer) {
  // GCM test case 16: AES-256, 96-bit IV, associated data.
  const auto key = Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const auto nonce = Unhex("cafebabefacedbaddecaf888");
  const auto aad = Unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const auto plaintext = Unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
      "49a6b525b16aedf5aa0de657ba637b39");
  const std::string sealed =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
      "56828838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b";
  // Built after SetUp, so this key uses the backend under test.
  AesGcmKey k(key);
  std::vector<uint8_t> out(plaintext.size() + kGcmTagSize);
  // out is sized plaintext plus tag, the only size Seal accepts.
  ASSERT_TRUE(k.Seal(nonce, plaintext, aad, out));
  EXPECT_EQ(Hex(out), sealed);
  std::vector<uint8_t> opened(plaintext.size());
  // Opens the buffer just sealed, tag included.
  ASSERT_TRUE(k.Open(nonce, out, aad, opened));
  EXPECT_EQ(opened, plaintext);
  // The allocating forms compute the same.
  EXPECT_EQ(Hex(*AesGcmSeal(key, nonce, plaintext, aad)), sealed);
}

TEST_P(AesGcmBackendTest, OpenRefusesAnythingAltered) {
  const std::vector<uint8_t> key(32, 0x24);
  const std::vector<uint8_t> nonce(12, 0x01);
  AesGcmKey k(key);
  std::vector<uint8_t> sealed(5 + kGcmTagSize);
  ASSERT_TRUE(k.Seal(nonce, AsBytes("hello"), AsBytes("label"), sealed));
  // Prefilled with 0xEE so that zeroing after a failed open shows.
  std::vector<uint8_t> out(5, 0xEE);
  auto tampered = sealed;
  tampered[2] ^= 1;
  const std::vector<uint8_t> other_nonce(12, 0x02);
  EXPECT_FALSE(k.Open(nonce, sealed, AsBytes("other"), out));
  EXPECT_FALSE(k.Open(other_nonce, sealed, AsBytes("label"), out));
  EXPECT_FALSE(k.Open(nonce, tampered, AsBytes("label"), out));
  // A key differing in every byte must not verify the tag either.
  EXPECT_FALSE(
      AesGcmKey(std::vector<uint8_t>(32, 0x25)).Open(nonce, sealed, AsBytes("label"), out));
  // A failed open leaves no plaintext behind.
  EXPECT_EQ(out, std::vector<uint8_t>(5, 0));
  // Wrong buffer sizes are refused rather than overrun.
  std::vector<uint8_t> small(4);
  // Needs 5 + 16 = 21 bytes; 4 is refused before anything is written.
  EXPECT_FALSE(k.Seal(nonce, AsBytes("hello"), {}, small));
  // Open needs sealed.size() - 16 = 5 bytes of output; 4 is refused.
  EXPECT_FALSE(k.Open(nonce, sealed, AsBytes("label"), small));
  // Shorter than a tag, refused before the tag is looked for.
  EXPECT_FALSE(k.Open(nonce, Bytes(sealed.data(), 15), {}, {}));
}

TEST(CryptoTest, AesGcmNonceFirst) {
  std::vector<uint8_t> key(32, 1);
  auto a = AesGcmSealRandomNonce(key, AsBytes("hello"), AsBytes("label"));
  auto b = AesGcmSealRandomNonce(key, AsBytes("hello"), AsBytes("label"));
  ASSERT_TRUE(a && b);
  // 12 nonce bytes, 5 ciphertext bytes and 16 tag bytes make 33.
  EXPECT_EQ(a->size(), kGcmNonceSize + 5 + kGcmTagSize);
  // Two seals of the same input differ because each draws its own nonce.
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
  // One byte short of the 28 needed for a nonce and a tag.
  EXPECT_FALSE(AesGcmOpenNonceFirst(key, Bytes(a->data(), kGcmNonceSize + kGcmTagSize - 1), {}));
  (*a)[0] ^= 1;
  // The flipped byte is in the nonce, so the tag is checked under a different nonce and fails.
  EXPECT_FALSE(AesGcmOpenNonceFirst(key, *a, AsBytes("label")));
}

TEST(CryptoTest, Ed25519Rfc8032Test1) {
  auto seed = Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // The 64-byte form is derived from the 32-byte seed.
  auto key = Ed25519PrivateKey::FromSeed(seed);
  EXPECT_EQ(Hex(key.PublicKey()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Signs the empty message.
  auto sig = key.Sign({});
  EXPECT_EQ(Hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  auto pub = key.PublicKey();
  EXPECT_TRUE(Ed25519Verify(pub, {}, sig));
  EXPECT_FALSE(Ed25519Verify(pub, AsBytes("x"), sig));
  // A 31-byte key fails the size check.
  EXPECT_FALSE(Ed25519Verify(Bytes(pub.data(), 31), {}, sig));
  // The 64-byte form round-trips, and its public half is used as given when signing.
  auto same = Ed25519PrivateKey::FromBytes(key.Raw());
  EXPECT_EQ(same.Sign(AsBytes("m")), key.Sign(AsBytes("m")));
  std::vector<uint8_t> raw(key.Raw().begin(), key.Raw().end());
  // Byte 63 is the last byte of the public half, which starts at offset 32.
  raw[63] ^= 1;
  auto odd = Ed25519PrivateKey::FromBytes(raw);
  // PublicKey copies from offset 32, so raw byte 63 appears as public byte 31.
  EXPECT_EQ(odd.PublicKey()[31], pub[31] ^ 1);
  // Signing uses the stored public half as given, so the altered half changes the signature.
  EXPECT_NE(odd.Sign(AsBytes("m")), key.Sign(AsBytes("m")));
  auto other = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(other);
  // A generated key draws a fresh random seed.
  EXPECT_NE(other->PublicKey(), pub);
}

TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abc")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abd")));
  // Different lengths compare unequal without comparing bytes.
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("ab")));
}

TEST(CryptoTest, IsAllZero) {
  std::vector<uint8_t> key(32, 0);
  EXPECT_TRUE(IsAllZero(key));
  // An empty span counts as all zero, since nothing is ORed into the accumulator.
  EXPECT_TRUE(IsAllZero({}));
  // Only the last byte is set, so the whole span must be scanned to notice it.
  key[31] = 1;
  EXPECT_FALSE(IsAllZero(key));
}

}  // namespace
}  // namespace corvanlink::crypto
