#pragma once

// Secret files: one secret as unpadded base64url text in a small, private, regular file, written
// once and never replaced.

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/result.h"

namespace corvanlink::secretfile {

inline const Error ErrInvalidSecretFile = NewError("invalid secret file");
inline const Error ErrSecretFilePermissions = NewError("secret file permissions are too broad");

// Reads exactly size secret bytes. The file (a symbolic link is followed) must be regular, grant
// nothing to others and no write access to the group, hold the canonical encoding and at most
// two bytes of white space around it. Failures to open, stat or read are the system's errors,
// so that "does not exist" stays recognisable. The caller wipes the returned bytes.
Result<std::vector<uint8_t>> ReadBase64URL(std::string_view path, int64_t size,
                                           files::FileSystem& fs = files::Default());

// Writes a new secret file with permissions 0600 (its directory made 0700 when missing); never
// replaces an existing file: that fails with the link's EEXIST error.
Status WriteNewBase64URL(std::string_view path, std::span<const uint8_t> secret,
                         files::FileSystem& fs = files::Default());

// Reads a key file of size bytes for a key package: a missing file's error is returned unchanged
// (so that it can be created), any other failure as "<named>: <inner>", matching named.
Result<std::vector<uint8_t>> ReadKey(std::string_view path, int64_t size, const Error& named,
                                     files::FileSystem& fs);

// Whether LoadOrCreateKey found the key in its file or made it.
enum class KeyOrigin { kLoaded, kCreated };

// Loads a key, creating it when its file does not exist; when another process creates the file in
// between, loads the key that won. origin, when given, says which happened on success.
template <typename Key, typename Load, typename Create>
Result<Key> LoadOrCreateKey(Load load, Create create, KeyOrigin* origin = nullptr) {
  auto tell = [origin](KeyOrigin o) {
    if (origin != nullptr) {
      *origin = o;
    }
  };
  tell(KeyOrigin::kLoaded);
  Result<Key> key = load();
  if (key.ok() || !errors::IsErrno(key.error(), ENOENT)) {
    return key;
  }
  Result<Key> created = create();
  if (!created.ok() && errors::IsErrno(created.error(), EEXIST)) {
    return load();
  }
  tell(KeyOrigin::kCreated);
  return created;
}

// A short name for a key that tells whether two programs hold the same one without revealing
// it: the first 8 bytes, in lower-case hex, of SHA-256 over label, a zero byte and the key.
std::string Fingerprint(std::string_view label, std::span<const uint8_t> key);

}  // namespace corvanlink::secretfile
