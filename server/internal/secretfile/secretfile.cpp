#include "server/internal/secretfile/secretfile.h"

#include <string>

#include "platform/base64url.h"
#include "platform/crypto.h"
#include "platform/strings.h"

namespace corvanlink::secretfile {
namespace {

// Secrets are keys of a few dozen bytes; the bound keeps the length arithmetic far from overflow.
constexpr int64_t kMaxSecretBytes = 4096;

Status validatePermissions(uint32_t mode) {
  if ((mode & 027) != 0) {
    return ErrSecretFilePermissions;
  }
  return OkStatus();
}

void wipe(std::string& s) {
  crypto::Wipe(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()));
}

}  // namespace

Result<std::vector<uint8_t>> ReadBase64URL(std::string_view path, int64_t size,
                                           files::FileSystem& fs) {
  std::string_view trimmed = strings::TrimSpace(path);
  if (trimmed.empty() || size <= 0 || size > kMaxSecretBytes) {
    return ErrInvalidSecretFile;
  }
  auto file = fs.OpenRead(std::string(trimmed));
  if (!file.ok()) {
    return file.error();
  }
  auto info = file->Stat();
  if (!info.ok()) {
    return info.error();
  }
  if (!info->IsRegular()) {
    return ErrInvalidSecretFile;
  }
  if (auto st = validatePermissions(info->Mode); !st.ok()) {
    return st.error();
  }
  const size_t encoded_len = base64url::EncodedLen(static_cast<size_t>(size));
  if (info->Size < static_cast<int64_t>(encoded_len) ||
      info->Size > static_cast<int64_t>(encoded_len + 2)) {
    return ErrInvalidSecretFile;
  }
  auto content = files::ReadAtMost(*file, encoded_len + 3);
  if (!content.ok()) {
    return content.error();
  }
  std::string_view text = strings::TrimSpace(strings::View(*content));
  std::optional<std::vector<uint8_t>> secret;
  std::string again;
  if (text.size() == encoded_len) {
    secret = base64url::DecodeExact(text, static_cast<size_t>(size));
  }
  if (secret) {
    again = base64url::Encode(*secret);
  }
  bool canonical = secret && again == text;
  crypto::Wipe(*content);
  wipe(again);
  if (!canonical) {
    if (secret) {
      crypto::Wipe(*secret);
    }
    return ErrInvalidSecretFile;
  }
  return std::move(*secret);
}

Status WriteNewBase64URL(std::string_view path, std::span<const uint8_t> secret,
                         files::FileSystem& fs) {
  std::string_view trimmed = strings::TrimSpace(path);
  if (trimmed.empty() || secret.empty()) {
    return ErrInvalidSecretFile;
  }
  // Reserved once with room for the line feed: growing the string would free a copy of the key
  // text that nothing wipes.
  std::string encoded = base64url::Encode(secret);
  std::string text;
  text.reserve(encoded.size() + 1);
  text.append(encoded).push_back('\n');
  wipe(encoded);
  Status st = files::WriteFileAtomic(
      fs, std::string(trimmed), strings::Bytes(text),
      {.TempPrefix = ".corvanlink-secret-",
       .Replace = false,
       .Permissions = 0600,
       // A key lost in a power cut would silently be replaced by a new one at the next start; a
       // failed start instead is retried by loading the key that is in place.
       .DirSyncError = "sync secret directory"});
  wipe(text);
  return st;
}

Result<std::vector<uint8_t>> ReadKey(std::string_view path, int64_t size, const Error& named,
                                     files::FileSystem& fs) {
  auto bytes = ReadBase64URL(path, size, fs);
  if (!bytes.ok() && !errors::IsErrno(bytes.error(), ENOENT)) {
    return WrapError(named.message() + ": " + bytes.error().message(), named);
  }
  return bytes;
}

std::string Fingerprint(std::string_view label, std::span<const uint8_t> key) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr size_t kFingerprintBytes = 8;
  const uint8_t zero = 0;
  crypto::Sha256 h;
  h.Update(label).Update(std::span<const uint8_t>(&zero, 1)).Update(key);
  crypto::Digest d = h.Final();
  std::string out;
  out.reserve(2 * kFingerprintBytes);
  for (size_t i = 0; i < kFingerprintBytes; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 0xF];
  }
  return out;
}

}  // namespace corvanlink::secretfile
