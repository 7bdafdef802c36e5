/*
 * Validates and converts device identity material. A 32-byte public key yields a device ID, the
 * base64url form of its SHA-256 digest. Text IDs and keys are trimmed and must decode to exactly
 * 32 bytes. Display names are trimmed, then checked for length, UTF-8 validity and control
 * characters.
 */
#include "server/internal/identity/identity.h"

#include "platform/base64url.h"
#include "platform/crypto.h"
#include "platform/strings.h"

namespace corvanlink::identity {

Result<DeviceID> DeriveDeviceID(std::span<const uint8_t> public_key) {
  if (public_key.size() != kPublicKeySize) {
    return ErrInvalidPublicKey;
  }
  return base64url::Encode(crypto::Sha256Sum(public_key));
}

Result<DeviceID> ParseDeviceID(std::string_view text) {
  std::string_view id = strings::TrimSpace(text);
  if (id.empty() || !base64url::DecodeExact(id, 32)) {
    return ErrInvalidDeviceID;
  }
  return DeviceID(id);
}

Result<std::vector<uint8_t>> DecodePublicKey(std::string_view text) {
  auto key = base64url::DecodeExact(strings::TrimSpace(text), kPublicKeySize);
  if (!key) {
    return ErrInvalidPublicKey;
  }
  return std::move(*key);
}

Result<std::string> EncodePublicKey(std::span<const uint8_t> public_key) {
  if (public_key.size() != kPublicKeySize) {
    return ErrInvalidPublicKey;
  }
  return base64url::Encode(public_key);
}

Result<std::string> ValidateDeviceName(std::string_view name) {
  std::string_view trimmed = strings::TrimSpace(name);
  if (trimmed.empty() || trimmed.size() > kMaxDeviceNameBytes || !strings::ValidUTF8(trimmed)) {
    return ErrInvalidDeviceName;
  }
  for (size_t i = 0; i < trimmed.size();) {
    auto d = strings::DecodeRune(trimmed, i);
    // Rejects C0 controls (U+0000 to U+001F), DEL and C1 controls (U+007F to U+009F). So a tab
    // fails, but U+0100 passes.
    if (d.rune <= 0x1F || (d.rune >= 0x7F && d.rune <= 0x9F)) {
      return ErrInvalidDeviceName;
    }
    i += d.width;
  }
  return std::string(trimmed);
}

}  // namespace corvanlink::identity
