#pragma once

// Defaults of the API's capacities and settings, shared by the configuration (what an unset
// variable means) and the API itself (what a zero option means), so the two cannot drift.

#include <cstdint>
#include <string_view>

namespace corvanlink::control {

// Sized for 100 000 devices: two sessions each while one is renewed; a nonce every 15 s from each
// for up to 600 s (TTL plus clock skew) is 4 000 000; ten routes each; a minute of every device
// opening a session at once after a restart; and global ceilings far above what two cores serve,
// so that the per-key limits, not they, are what refuse.
inline constexpr int64_t kDefaultSessionCapacity = 262144;
inline constexpr int64_t kDefaultReplayCapacity = 4194304;
inline constexpr int64_t kDefaultIngressKeys = 262144;
inline constexpr int64_t kDefaultDeviceKeys = 1048576;
inline constexpr int64_t kDefaultDeviceGlobalMax = 6000000;
inline constexpr int64_t kDefaultAuthKeys = 262144;
inline constexpr int64_t kDefaultAuthGlobalMax = 1000000;

// The header the operator's proxy writes the client address into when none is configured.
inline constexpr std::string_view kDefaultClientIPHeader = "X-Forwarded-For";

}  // namespace corvanlink::control
