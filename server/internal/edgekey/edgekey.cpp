/*
 * Loads, creates and fingerprints the edge ticket key, leaving file access, permissions and the
 * load-or-create choice to secretfile.
 */
#include "server/internal/edgekey/edgekey.h"

#include <algorithm>

#include "platform/crypto.h"
#include "platform/strings.h"
#include "server/internal/secretfile/secretfile.h"

namespace corvanlink::edgekey {

Result<Key> Load(std::string_view path, files::FileSystem& fs) {
  std::string_view trimmed = strings::TrimSpace(path);
  if (trimmed.empty()) {
    return ErrInvalidEdgeTicketKey;
  }
  // ReadKey is asked for exactly kKeySize bytes, which the copy into the fixed-size Key relies on;
  // the read buffer is wiped once copied.
  auto bytes = secretfile::ReadKey(trimmed, kKeySize, ErrInvalidEdgeTicketKey, fs);
  if (!bytes.ok()) {
    return bytes.error();
  }
  Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  crypto::Wipe(*bytes);
  return key;
}

Result<Key> Create(std::string_view path, files::FileSystem& fs) {
  std::string_view trimmed = strings::TrimSpace(path);
  if (trimmed.empty()) {
    return ErrInvalidEdgeTicketKey;
  }
  Key key{};
  if (auto st = crypto::RandomBytes(key); !st.ok()) {
    return st.error();
  }
  // If the drawn key cannot be stored, it is wiped before the error is returned.
  if (auto st = secretfile::WriteNewBase64URL(trimmed, key, fs); !st.ok()) {
    crypto::Wipe(key);
    return st.error();
  }
  return key;
}

Result<Key> LoadOrCreate(std::string_view path, files::FileSystem& fs,
                         secretfile::KeyOrigin* origin) {
  return secretfile::LoadOrCreateKey<Key>([&] { return Load(path, fs); },
                                          [&] { return Create(path, fs); }, origin);
}

std::string Fingerprint(const Key& key) {
  // The fixed label is also pinned by the tests, so the server and edge agree on it.
  return secretfile::Fingerprint("corvanlink edge ticket key fingerprint v1", key);
}

}  // namespace corvanlink::edgekey
