#pragma once

// Thin wrappers over OpenSSL (hashes, HMAC, PBKDF2, AES-256-GCM, random) and libsodium
// (Ed25519). Inputs are byte spans; nothing here knows the formats built on top.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace corvanlink::crypto {

using Bytes = std::span<const uint8_t>;
using Digest = std::array<uint8_t, 32>;

inline Bytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& Update(Bytes data);
  Sha256& Update(std::string_view data) { return Update(AsBytes(data)); }
  Digest Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest Sha256Sum(Bytes data);

// Incremental HMAC-SHA-256.
class HmacSha256 {
 public:
  explicit HmacSha256(Bytes key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  HmacSha256& Update(Bytes data);
  HmacSha256& Update(std::string_view data) { return Update(AsBytes(data)); }
  Digest Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest HmacSha256Sum(Bytes key, Bytes data);

// PBKDF2 with HMAC-SHA-256, writing out.size() bytes.
Status Pbkdf2HmacSha256(Bytes password, Bytes salt, uint32_t iterations, std::span<uint8_t> out);

inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// AES-256-GCM: returns ciphertext followed by the 16-byte tag.
Result<std::vector<uint8_t>> AesGcmSeal(Bytes key, Bytes nonce, Bytes plaintext, Bytes aad);
// Returns the plaintext, or an error when the tag does not verify.
Result<std::vector<uint8_t>> AesGcmOpen(Bytes key, Bytes nonce, Bytes sealed, Bytes aad);

// AES-256-GCM under a fresh 12-byte nonce from the random source: returns nonce, ciphertext and
// tag in one buffer. A failure of the random source is returned unchanged.
Result<std::vector<uint8_t>> AesGcmSealRandomNonce(Bytes key, Bytes plaintext, Bytes aad);
// Opens nonce, ciphertext and tag in one buffer, as AesGcmSealRandomNonce writes them.
Result<std::vector<uint8_t>> AesGcmOpenNonceFirst(Bytes key, Bytes sealed, Bytes aad);

// Fills out from the cryptographic random source.
Status RandomBytes(std::span<uint8_t> out);

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed followed by public key
inline constexpr size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureSize>;

// An Ed25519 private key; wiped when destroyed.
class Ed25519PrivateKey {
 public:
  Ed25519PrivateKey() = default;
  ~Ed25519PrivateKey();
  Ed25519PrivateKey(const Ed25519PrivateKey& other) = default;
  Ed25519PrivateKey& operator=(const Ed25519PrivateKey& other) = default;

  static Ed25519PrivateKey FromSeed(Bytes seed);  // REQUIRES: seed.size() == 32
  // The 64-byte form, seed then public key; the public half is kept as given, unchecked.
  // REQUIRES: key.size() == 64
  static Ed25519PrivateKey FromBytes(Bytes key);
  static Result<Ed25519PrivateKey> Generate();

  Bytes Seed() const { return Bytes(key_.data(), kEd25519SeedSize); }
  // The 64-byte form, for storing the key.
  Bytes Raw() const { return key_; }
  Ed25519PublicKey PublicKey() const;
  Ed25519Signature Sign(Bytes message) const;

 private:
  std::array<uint8_t, kEd25519PrivateKeySize> key_{};
};

// Verifies an Ed25519 signature; false for keys or signatures of the wrong size.
bool Ed25519Verify(Bytes public_key, Bytes message, Bytes signature);

// Overwrites a buffer that held secret material.
void Wipe(std::span<uint8_t> buf);

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(Bytes a, Bytes b);

// True when every byte is zero; looks at every byte whatever it finds.
bool IsAllZero(Bytes b);

}  // namespace corvanlink::crypto
