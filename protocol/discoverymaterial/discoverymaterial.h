#pragma once

// The discovery identifier and discovery key of a session, derived from its access token. The
// server puts them into the session's discovery ticket; the device derives the same values.

#include <array>
#include <cstdint>
#include <string_view>

namespace corvanlink::discoverymaterial {

inline constexpr size_t kSize = 32;

struct Material {
  std::array<uint8_t, kSize> DiscoveryID{};
  std::array<uint8_t, kSize> DiscoveryKey{};  // wiped when destroyed

  ~Material();
};

// HMAC-SHA-256 of the token text, unchanged, under two fixed labels used as HMAC keys.
Material Derive(std::string_view access_token);

}  // namespace corvanlink::discoverymaterial
