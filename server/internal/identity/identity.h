#pragma once

// Device identities: an identifier derived from the device's Ed25519 public key, and the rules
// for public keys and display names.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/result.h"

namespace corvanlink::identity {

// The unpadded base64url SHA-256 digest of a device's public key, 43 characters.
using DeviceID = std::string;

inline const Error ErrInvalidDeviceID = NewError("invalid device id");
inline const Error ErrInvalidPublicKey = NewError("invalid public key");
inline const Error ErrInvalidDeviceName = NewError("invalid device name");

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kMaxDeviceNameBytes = 64;

Result<DeviceID> DeriveDeviceID(std::span<const uint8_t> public_key);

// Returns the trimmed text itself when it decodes to exactly 32 bytes.
Result<DeviceID> ParseDeviceID(std::string_view text);

Result<std::vector<uint8_t>> DecodePublicKey(std::string_view text);

Result<std::string> EncodePublicKey(std::span<const uint8_t> public_key);

// Returns the trimmed name: 1 to 64 bytes of valid UTF-8 without control characters.
Result<std::string> ValidateDeviceName(std::string_view name);

}  // namespace corvanlink::identity
