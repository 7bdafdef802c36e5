// SHA-256 goes through OpenSSL's SHA256_CTX functions, deprecated since OpenSSL 3 in favour of
// EVP. They use the CPU's SHA instructions where it has them: five to seven times faster than
// libsodium's portable code for the short fields a request hashes, and, unlike EVP, with a plain
// state that is copied without allocating. This level keeps them declared without the warning.
#define OPENSSL_API_COMPAT 10101

#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdlib>

namespace corvanlink::crypto {
namespace {

void EnsureSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) {
    std::abort();  // no working random source: nothing secure can run
  }
}

int IntLen(size_t n) {
  assert(n <= static_cast<size_t>(INT_MAX));
  return static_cast<int>(n);
}

const Error& ErrCipher() {
  static const Error err = NewError("cipher failure");
  return err;
}

const Error& ErrAuth() {
  static const Error err = NewError("message authentication failed");
  return err;
}

// Fetched once: naming the cipher on every call makes OpenSSL look it up in its provider tables
// each time, which costs several times the encryption of a short message.
const EVP_CIPHER* Aes256Gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

}  // namespace

namespace {

static_assert(sizeof(SHA256_CTX) == 112 && alignof(SHA256_CTX) <= 8);

constexpr size_t kSha256Block = 64;

SHA256_CTX* ShaState(std::array<uint8_t, 112>& raw) {
  return reinterpret_cast<SHA256_CTX*>(raw.data());
}

// The state after hashing one block: the key padded to a block and XORed with pad.
void KeyedState(std::array<uint8_t, 112>& state, Bytes key, uint8_t pad) {
  std::array<uint8_t, kSha256Block> block{};
  std::copy(key.begin(), key.end(), block.begin());
  for (uint8_t& b : block) {
    b ^= pad;
  }
  SHA256_Init(ShaState(state));
  SHA256_Update(ShaState(state), block.data(), block.size());
  OPENSSL_cleanse(block.data(), block.size());
}

}  // namespace

Sha256::Sha256() : state_() { SHA256_Init(ShaState(state_)); }

Sha256& Sha256::Update(Bytes data) {
  SHA256_Update(ShaState(state_), data.data(), data.size());
  return *this;
}

Digest Sha256::Final() {
  Digest d{};
  SHA256_Final(d.data(), ShaState(state_));
  return d;
}

Digest Sha256Sum(Bytes data) {
  Sha256 h;
  h.Update(data);
  return h.Final();
}

HmacSha256::HmacSha256(Bytes key) : inner_(), outer_() {
  Digest hashed_key{};
  if (key.size() > kSha256Block) {
    hashed_key = Sha256Sum(key);
    key = hashed_key;
  }
  KeyedState(inner_, key, 0x36);
  KeyedState(outer_, key, 0x5c);
  OPENSSL_cleanse(hashed_key.data(), hashed_key.size());
}

HmacSha256::~HmacSha256() {
  OPENSSL_cleanse(inner_.data(), inner_.size());
  OPENSSL_cleanse(outer_.data(), outer_.size());
}

HmacSha256& HmacSha256::Update(Bytes data) {
  SHA256_Update(ShaState(inner_), data.data(), data.size());
  return *this;
}

Digest HmacSha256::Final() {
  Digest d{};
  SHA256_Final(d.data(), ShaState(inner_));
  SHA256_Update(ShaState(outer_), d.data(), d.size());
  SHA256_Final(d.data(), ShaState(outer_));
  return d;
}

Digest HmacSha256Sum(Bytes key, Bytes data) {
  HmacSha256 mac(key);
  mac.Update(data);
  return mac.Final();
}

Status Pbkdf2HmacSha256(Bytes password, Bytes salt, uint32_t iterations, std::span<uint8_t> out) {
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), IntLen(password.size()),
                        salt.data(), IntLen(salt.size()), static_cast<int>(iterations),
                        EVP_sha256(), IntLen(out.size()), out.data()) != 1) {
    return ErrCipher();
  }
  return OkStatus();
}

namespace {

// libsodium's AES-256-GCM needs the AES and carry-less multiply instructions; where it has them
// it seals a short message several times faster than OpenSSL 3's EVP interface, whose parameter
// plumbing costs more than the cipher itself. Both compute the same standard AES-256-GCM.
bool useSodiumGcm = [] {
  EnsureSodium();
  return crypto_aead_aes256gcm_is_available() == 1;
}();

using cipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

cipherContext keyedContext(Bytes key, bool encrypt) {
  cipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (ctx && EVP_CipherInit_ex(ctx.get(), Aes256Gcm(), nullptr, key.data(), nullptr,
                               encrypt ? 1 : 0) != 1) {
    ctx.reset();
  }
  return ctx;
}

Status opensslSeal(EVP_CIPHER_CTX* ctx, Bytes nonce, Bytes plaintext, Bytes aad,
                   std::span<uint8_t> out) {
  int len = 0;
  if (ctx == nullptr || EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), IntLen(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), IntLen(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + plaintext.size()) !=
          1) {
    return ErrCipher();
  }
  return OkStatus();
}

Status opensslOpen(EVP_CIPHER_CTX* ctx, Bytes nonce, Bytes sealed, Bytes aad,
                   std::span<uint8_t> out) {
  size_t n = sealed.size() - kGcmTagSize;
  int len = 0;
  // The tag is only read by OpenSSL, despite the non-const parameter.
  void* tag = const_cast<uint8_t*>(sealed.data() + n);
  if (ctx == nullptr || EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), IntLen(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), IntLen(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) {
    Wipe(out);
    return ErrAuth();
  }
  return OkStatus();
}

}  // namespace

namespace internal {

void UseSodiumAesGcm(bool use) { useSodiumGcm = use && crypto_aead_aes256gcm_is_available() == 1; }

bool SodiumAesGcmInUse() { return useSodiumGcm; }

}  // namespace internal

static_assert(sizeof(crypto_aead_aes256gcm_state) == 512 &&
                  alignof(crypto_aead_aes256gcm_state) <= 16,
              "AesGcmKey holds libsodium's expanded key inline");

AesGcmKey::AesGcmKey(Bytes key) : sodium_(useSodiumGcm) {
  assert(key.size() == kAesKeySize);
  if (sodium_) {
    crypto_aead_aes256gcm_beforenm(reinterpret_cast<crypto_aead_aes256gcm_state*>(expanded_.data()),
                                   key.data());
  } else {
    std::copy(key.begin(), key.end(), key_.begin());
  }
}

AesGcmKey::~AesGcmKey() {
  if (sodium_) {
    Wipe(expanded_);
  }
  Wipe(key_);
}

Status AesGcmKey::Seal(Bytes nonce, Bytes plaintext, Bytes aad, std::span<uint8_t> out) const {
  if (nonce.size() != kGcmNonceSize || out.size() != plaintext.size() + kGcmTagSize) {
    return ErrCipher();
  }
  if (!sodium_) {
    return opensslSeal(keyedContext(key_, true).get(), nonce, plaintext, aad, out);
  }
  crypto_aead_aes256gcm_encrypt_detached_afternm(
      out.data(), out.data() + plaintext.size(), nullptr, plaintext.data(), plaintext.size(),
      aad.data(), aad.size(), nullptr, nonce.data(),
      reinterpret_cast<const crypto_aead_aes256gcm_state*>(expanded_.data()));
  return OkStatus();
}

Status AesGcmKey::Open(Bytes nonce, Bytes sealed, Bytes aad, std::span<uint8_t> out) const {
  if (nonce.size() != kGcmNonceSize || sealed.size() < kGcmTagSize ||
      out.size() != sealed.size() - kGcmTagSize) {
    return ErrAuth();
  }
  if (!sodium_) {
    return opensslOpen(keyedContext(key_, false).get(), nonce, sealed, aad, out);
  }
  size_t n = sealed.size() - kGcmTagSize;
  if (crypto_aead_aes256gcm_decrypt_detached_afternm(
          out.data(), nullptr, sealed.data(), n, sealed.data() + n, aad.data(), aad.size(),
          nonce.data(),
          reinterpret_cast<const crypto_aead_aes256gcm_state*>(expanded_.data())) != 0) {
    Wipe(out);
    return ErrAuth();
  }
  return OkStatus();
}

Result<std::vector<uint8_t>> AesGcmSeal(Bytes key, Bytes nonce, Bytes plaintext, Bytes aad) {
  if (key.size() != kAesKeySize || nonce.size() != kGcmNonceSize) {
    return ErrCipher();
  }
  std::vector<uint8_t> out(plaintext.size() + kGcmTagSize);
  if (auto st = AesGcmKey(key).Seal(nonce, plaintext, aad, out); !st) {
    return st.error();
  }
  return out;
}

Result<std::vector<uint8_t>> AesGcmOpen(Bytes key, Bytes nonce, Bytes sealed, Bytes aad) {
  if (key.size() != kAesKeySize || nonce.size() != kGcmNonceSize || sealed.size() < kGcmTagSize) {
    return ErrAuth();
  }
  std::vector<uint8_t> out(sealed.size() - kGcmTagSize);
  if (auto st = AesGcmKey(key).Open(nonce, sealed, aad, out); !st) {
    return st.error();
  }
  return out;
}

Result<std::vector<uint8_t>> AesGcmSealRandomNonce(Bytes key, Bytes plaintext, Bytes aad) {
  std::array<uint8_t, kGcmNonceSize> nonce{};
  if (auto st = RandomBytes(nonce); !st) {
    return st.error();
  }
  auto sealed = AesGcmSeal(key, nonce, plaintext, aad);
  if (!sealed) {
    return sealed.error();
  }
  std::vector<uint8_t> out;
  out.reserve(kGcmNonceSize + sealed->size());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<std::vector<uint8_t>> AesGcmOpenNonceFirst(Bytes key, Bytes sealed, Bytes aad) {
  if (sealed.size() < kGcmNonceSize + kGcmTagSize) {
    return ErrAuth();
  }
  return AesGcmOpen(key, sealed.first(kGcmNonceSize), sealed.subspan(kGcmNonceSize), aad);
}

// The kernel's generator through getrandom(2), as libsodium reads it: several times cheaper per
// call than OpenSSL 3's AES-CTR DRBG, whose every request goes through the EVP parameter
// machinery. libsodium aborts the process rather than return weak bytes.
Status RandomBytes(std::span<uint8_t> out) {
  EnsureSodium();
  randombytes_buf(out.data(), out.size());
  return OkStatus();
}

Ed25519PrivateKey::~Ed25519PrivateKey() { Wipe(key_); }

Ed25519PrivateKey Ed25519PrivateKey::FromSeed(Bytes seed) {
  assert(seed.size() == kEd25519SeedSize);
  EnsureSodium();
  Ed25519PrivateKey k;
  std::array<uint8_t, kEd25519PublicKeySize> pub{};
  crypto_sign_ed25519_seed_keypair(pub.data(), k.key_.data(), seed.data());
  return k;
}

Ed25519PrivateKey Ed25519PrivateKey::FromBytes(Bytes key) {
  assert(key.size() == kEd25519PrivateKeySize);
  Ed25519PrivateKey k;
  std::copy(key.begin(), key.end(), k.key_.begin());
  return k;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::Generate() {
  std::array<uint8_t, kEd25519SeedSize> seed{};
  if (auto st = RandomBytes(seed); !st) {
    return st.error();
  }
  Ed25519PrivateKey k = FromSeed(seed);
  Wipe(seed);
  return k;
}

Ed25519PublicKey Ed25519PrivateKey::PublicKey() const {
  Ed25519PublicKey pub{};
  std::copy(key_.begin() + kEd25519SeedSize, key_.end(), pub.begin());
  return pub;
}

Ed25519Signature Ed25519PrivateKey::Sign(Bytes message) const {
  EnsureSodium();
  Ed25519Signature sig{};
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), key_.data());
  return sig;
}

bool Ed25519Verify(Bytes public_key, Bytes message, Bytes signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  EnsureSodium();
  // Deliberately stricter than plain RFC 8032: libsodium also refuses small-order public keys and
  // R values, which honest signers never produce.
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             public_key.data()) == 0;
}

void Wipe(std::span<uint8_t> buf) { OPENSSL_cleanse(buf.data(), buf.size()); }

bool ConstantTimeEqual(Bytes a, Bytes b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsAllZero(Bytes b) {
  uint8_t acc = 0;
  for (uint8_t x : b) {
    acc |= x;
  }
  return acc == 0;
}

}  // namespace corvanlink::crypto
