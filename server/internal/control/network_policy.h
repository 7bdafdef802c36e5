#pragma once

// Network identifiers, the normalisation of a network's policy settings, and the policy revision
// that devices and membership tickets carry.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "server/internal/control/model.h"

namespace corvanlink::control {

inline constexpr std::string_view kDefaultBroadcastMode = kBroadcastModeFiltered;
inline constexpr std::string_view kDefaultUnderlayIPMode = kUnderlayIPv4Only;
inline constexpr int64_t kDefaultEndpointTTLSeconds = 45;
inline constexpr int64_t kMinEndpointTTLSeconds = 10;
inline constexpr int64_t kMaxEndpointTTLSeconds = 600;
inline constexpr int64_t kMaxNetworkMemberLimit = 255;

// 32 random bytes as unpadded base64url; a failure of the random source is returned.
Result<NetworkID> NewNetworkID();

// The trimmed text when it decodes to exactly 32 bytes; otherwise ErrNotFound, because a
// malformed identifier names no network.
Result<NetworkID> ParseNetworkID(std::string_view text);

// "filtered" or "all"; empty gives "filtered". Else ErrInvalidBroadcastMode.
Result<std::string> NormalizeBroadcastMode(std::string_view mode);

// "ipv4-only", "dual-stack" or "ipv6-only"; empty gives "ipv4-only". Else
// ErrInvalidUnderlayIPMode.
Result<std::string> NormalizeUnderlayIPMode(std::string_view mode);

// 0 gives 45; 10 to 600 pass; anything else is ErrInvalidEndpointTTL.
Result<int64_t> NormalizeEndpointTTLSeconds(int64_t seconds);

// 0 gives the largest limit the range allows (255, or its usable hosts when fewer); 1 to that
// maximum pass; anything else is ErrInvalidNetworkMemberLimit. A bad range gives its own error.
Result<int64_t> NormalizeNetworkMemberLimit(int64_t limit, std::string_view cidr);

// The network with broadcast mode, underlay mode, endpoint TTL, range and member limit
// normalised in that order; the first failure is returned.
Result<Network> NormalizeNetworkPolicy(const Network& network);

// Base64url SHA-256 over the network ID and the four policy fields that devices act on (not the
// member limit); a policy that does not normalise counts as the default policy.
std::string NetworkPolicyRevision(const Network& network);

}  // namespace corvanlink::control
