/*
 * Loads the membership ticket signing key from its file, or creates the file. LoadOrCreate trims
 * the path and passes load and create to secretfile::LoadOrCreateKey. That function runs create
 * only when load fails with ENOENT, and loads again if creation meets EEXIST. load rejects a file
 * whose stored public half differs from the one its seed derives.
 */
#include "server/internal/membershipkey/membershipkey.h"

#include "platform/strings.h"
#include "server/internal/secretfile/secretfile.h"

namespace corvanlink::membershipkey {
namespace {

using Key = crypto::Ed25519PrivateKey;

Result<Key> load(std::string_view path, files::FileSystem& fs) {
  auto bytes =
      secretfile::ReadKey(path, crypto::kEd25519PrivateKeySize, ErrInvalidMembershipSigningKey, fs);
  if (!bytes.ok()) {
    return bytes.error();
  }
  Key key = Key::FromBytes(*bytes);
  // The read buffer is wiped as soon as the key holds the bytes, before the seed check can return
  // either way.
  crypto::Wipe(*bytes);
  // Rederiving from the seed rebuilds the full 64-byte form. A constant-time comparison with the
  // stored form catches a public half that does not belong to the seed.
  Key derived = Key::FromSeed(key.Seed());
  if (!crypto::ConstantTimeEqual(derived.Raw(), key.Raw())) {
    return WrapError(
        ErrInvalidMembershipSigningKey.message() + ": the public key does not match the seed",
        ErrInvalidMembershipSigningKey);
  }
  return key;
}

Result<Key> create(std::string_view path, files::FileSystem& fs) {
  auto key = Key::Generate();
  if (!key.ok()) {
    return key.error();
  }
  if (auto st = secretfile::WriteNewBase64URL(path, key->Raw(), fs); !st.ok()) {
    return st.error();  // the key wipes itself
  }
  return key;
}

}  // namespace

Result<Key> LoadOrCreate(std::string_view path, files::FileSystem& fs,
                         secretfile::KeyOrigin* origin) {
  std::string_view trimmed = strings::TrimSpace(path);
  if (trimmed.empty()) {
    // A blank path fails with the bare error, without the ": cause" suffix that wrapped failures
    // carry.
    return ErrInvalidMembershipSigningKey;
  }
  return secretfile::LoadOrCreateKey<Key>([&] { return load(trimmed, fs); },
                                          [&] { return create(trimmed, fs); }, origin);
}

std::string Fingerprint(const Key& key) {
  return secretfile::Fingerprint("corvanlink membership ticket key fingerprint v1",
                                 key.PublicKey());
}

}  // namespace corvanlink::membershipkey
