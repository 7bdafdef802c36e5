#pragma once

// Thin wrappers over libsodium (Ed25519, AES-256-GCM where the CPU allows) and OpenSSL (SHA-256,
// HMAC, PBKDF2, AES-256-GCM otherwise, random). Inputs are byte spans; nothing here knows the
// formats built on top.

#include <array>
#include <cstdint>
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

// Incremental SHA-256. The state lives inline: hashing a few short fields, as the request path
// does, allocates nothing.
class Sha256 {
 public:
  Sha256();
  ~Sha256() = default;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& Update(Bytes data);
  Sha256& Update(std::string_view data) { return Update(AsBytes(data)); }
  Digest Final();

 private:
  alignas(8) std::array<uint8_t, 112> state_;  // OpenSSL's SHA256_CTX
};

Digest Sha256Sum(Bytes data);

// Incremental HMAC-SHA-256; its keyed state is wiped when it goes.
class HmacSha256 {
 public:
  explicit HmacSha256(Bytes key);
  ~HmacSha256();
  // A copy goes on from where the original is. Keying once and copying for every message saves
  // hashing the two key blocks each time.
  HmacSha256(const HmacSha256&) = default;
  HmacSha256& operator=(const HmacSha256&) = default;

  HmacSha256& Update(Bytes data);
  HmacSha256& Update(std::string_view data) { return Update(AsBytes(data)); }
  Digest Final();

 private:
  // OpenSSL SHA256_CTX states, each past its padded key block.
  alignas(8) std::array<uint8_t, 112> inner_;
  alignas(8) std::array<uint8_t, 112> outer_;
};

Digest HmacSha256Sum(Bytes key, Bytes data);

// PBKDF2 with HMAC-SHA-256, writing out.size() bytes.
Status Pbkdf2HmacSha256(Bytes password, Bytes salt, uint32_t iterations, std::span<uint8_t> out);

inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// AES-256-GCM under one key, expanded once for any number of messages; wiped when destroyed.
// Safe for concurrent use. Outputs go to caller buffers, so that a hot loop allocates nothing.
class AesGcmKey {
 public:
  explicit AesGcmKey(Bytes key);  // REQUIRES: key.size() == 32
  ~AesGcmKey();
  AesGcmKey(const AesGcmKey&) = delete;
  AesGcmKey& operator=(const AesGcmKey&) = delete;

  // Writes the ciphertext and then the 16-byte tag to out.
  // REQUIRES: nonce.size() == 12, out.size() == plaintext.size() + 16
  Status Seal(Bytes nonce, Bytes plaintext, Bytes aad, std::span<uint8_t> out) const;
  // Writes the plaintext to out, or fails when the tag does not verify (out is then zeroed).
  // REQUIRES: nonce.size() == 12, sealed.size() >= 16, out.size() == sealed.size() - 16
  Status Open(Bytes nonce, Bytes sealed, Bytes aad, std::span<uint8_t> out) const;

 private:
  // libsodium's expanded key where it is used, kept inline so that a key costs no allocation.
  alignas(16) std::array<uint8_t, 512> expanded_;
  // The key itself otherwise.
  std::array<uint8_t, kAesKeySize> key_{};
  bool sodium_ = false;
};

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

namespace internal {

// Tests run AES-256-GCM on both implementations: libsodium's where the processor allows it,
// OpenSSL's everywhere. Applies to keys made afterwards. REQUIRES: no other thread is using
// AES-256-GCM.
void UseSodiumAesGcm(bool use);
bool SodiumAesGcmInUse();

}  // namespace internal
}  // namespace corvanlink::crypto
