#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sodium.h>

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

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  int ok = EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  assert(ok == 1);
  (void)ok;
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

Sha256& Sha256::Update(Bytes data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
  return *this;
}

Digest Sha256::Final() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, d.data(), &len);
  return d;
}

Digest Sha256Sum(Bytes data) {
  Digest d{};
  SHA256(data.data(), data.size(), d.data());
  return d;
}

struct HmacSha256::State {
  EVP_MAC_CTX* ctx = nullptr;
};

HmacSha256::HmacSha256(Bytes key) : state_(std::make_unique<State>()) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  state_->ctx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end(),
  };
  int ok = EVP_MAC_init(state_->ctx, key.data(), key.size(), params);
  assert(ok == 1);
  (void)ok;
}

HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(state_->ctx); }

HmacSha256& HmacSha256::Update(Bytes data) {
  EVP_MAC_update(state_->ctx, data.data(), data.size());
  return *this;
}

Digest HmacSha256::Final() {
  Digest d{};
  size_t len = 0;
  EVP_MAC_final(state_->ctx, d.data(), &len, d.size());
  return d;
}

Digest HmacSha256Sum(Bytes key, Bytes data) {
  Digest d{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), IntLen(key.size()), data.data(), data.size(), d.data(), &len);
  return d;
}

Status Pbkdf2HmacSha256(Bytes password, Bytes salt, uint32_t iterations, std::span<uint8_t> out) {
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), IntLen(password.size()),
                        salt.data(), IntLen(salt.size()), static_cast<int>(iterations),
                        EVP_sha256(), IntLen(out.size()), out.data()) != 1) {
    return ErrCipher();
  }
  return OkStatus();
}

Result<std::vector<uint8_t>> AesGcmSeal(Bytes key, Bytes nonce, Bytes plaintext, Bytes aad) {
  if (key.size() != kAesKeySize || nonce.size() != kGcmNonceSize) {
    return ErrCipher();
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::vector<uint8_t> out(plaintext.size() + kGcmTagSize);
  int len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), IntLen(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), IntLen(plaintext.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                          out.data() + plaintext.size()) != 1) {
    return ErrCipher();
  }
  return out;
}

Result<std::vector<uint8_t>> AesGcmOpen(Bytes key, Bytes nonce, Bytes sealed, Bytes aad) {
  if (key.size() != kAesKeySize || nonce.size() != kGcmNonceSize || sealed.size() < kGcmTagSize) {
    return ErrAuth();
  }
  size_t n = sealed.size() - kGcmTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::vector<uint8_t> out(n);
  int len = 0;
  // The tag is only read by OpenSSL, despite the non-const parameter.
  void* tag = const_cast<uint8_t*>(sealed.data() + n);
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), IntLen(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), IntLen(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    Wipe(out);
    return ErrAuth();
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

Status RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), IntLen(out.size())) != 1) {
    return NewError("crypto/rand: random source failed");
  }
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
