#pragma once

// What both persistent stores do with the records they read back from their files, and the one
// spelling of a member's virtual address that they store and compare.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "server/internal/control/model.h"

namespace corvanlink::storerecord {

struct StoredDeviceKey {
  control::DeviceID ID;
  std::vector<uint8_t> PublicKey;
};

// The trimmed identifier and the decoded 32-byte key of a stored device: ErrInvalidDeviceID or
// ErrInvalidPublicKey when either is damaged.
Result<StoredDeviceKey> ParseStoredDevice(std::string_view id, std::string_view public_key);

// A stored network with its join key decoded from public_key (ErrInvalidPublicKey), its policy
// normalised and its selector checked against name and key (the errors of the normalisers).
Result<control::Network> NormalizeStoredNetwork(control::Network network,
                                                std::string_view public_key);
}  // namespace corvanlink::storerecord
