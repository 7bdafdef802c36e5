/*
 * Creates and parses network IDs and normalises each policy setting: text modes are trimmed and
 * lower-cased, empty or zero values become defaults, and numbers are range checked.
 * NormalizeNetworkPolicy applies these in field order and stops at the first error.
 * NetworkPolicyRevision hashes the normalised ID and four policy fields into a base64url digest,
 * and falls back to the default policy when normalisation fails.
 */
#include "server/internal/control/network_policy.h"

#include <algorithm>
#include <array>

#include "platform/base64url.h"
#include "platform/crypto.h"
#include "platform/netip.h"
#include "platform/strings.h"
#include "server/internal/control/errors.h"
#include "server/internal/control/virtual_ipv4.h"

namespace corvanlink::control {

Result<NetworkID> NewNetworkID() {
  // 32 random bytes encode to the 43 unpadded base64url characters a NetworkID has.
  std::array<uint8_t, 32> raw{};
  if (Status st = crypto::RandomBytes(raw); !st) {
    return st.error();
  }
  return base64url::Encode(raw);
}

Result<NetworkID> ParseNetworkID(std::string_view text) {
  std::string_view id = strings::TrimSpace(text);
  // DecodeExact demands exactly 32 decoded bytes; the tests show a standard-alphabet '+' or a
  // trailing '=' is refused too.
  if (id.empty() || !base64url::DecodeExact(id, 32)) {
    return ErrNotFound;
  }
  // The trimmed text is returned as given, not re-encoded.
  return std::string(id);
}

Result<std::string> NormalizeBroadcastMode(std::string_view mode) {
  std::string m = strings::ToLower(strings::TrimSpace(mode));
  if (m.empty()) {
    return std::string(kDefaultBroadcastMode);
  }
  if (m == kBroadcastModeFiltered || m == kBroadcastModeAll) {
    return m;
  }
  return ErrInvalidBroadcastMode;
}

Result<std::string> NormalizeUnderlayIPMode(std::string_view mode) {
  std::string m = strings::ToLower(strings::TrimSpace(mode));
  if (m.empty()) {
    return std::string(kDefaultUnderlayIPMode);
  }
  if (m == kUnderlayIPv4Only || m == kUnderlayIPv6Only || m == kUnderlayDualStack) {
    return m;
  }
  return ErrInvalidUnderlayIPMode;
}

Result<int64_t> NormalizeEndpointTTLSeconds(int64_t seconds) {
  // Only zero means default; negative values fall through to the range check and are refused.
  if (seconds == 0) {
    return kDefaultEndpointTTLSeconds;
  }
  if (seconds < kMinEndpointTTLSeconds || seconds > kMaxEndpointTTLSeconds) {
    return ErrInvalidEndpointTTL;
  }
  return seconds;
}

Result<int64_t> NormalizeNetworkMemberLimit(int64_t limit, std::string_view cidr) {
  // The range is normalised first, so a bad range reports its own error instead of a limit error.
  auto normalized = NormalizeVirtualIPv4CIDR(cidr);
  if (!normalized) {
    return normalized.error();
  }
  auto prefix = netip::ParsePrefix(*normalized);
  if (!prefix) {
    return ErrInvalidVirtualIPv4CIDR;
  }
  // For example a /24 allows 254 hosts, so max is 254; a /16 allows more, so the 255 cap wins.
  int64_t max = std::min(kMaxNetworkMemberLimit, usableVirtualIPv4Hosts(*prefix));
  if (limit == 0) {
    return max;
  }
  // Zero was handled above, so limit < 1 catches only negatives.
  if (limit < 1 || limit > max) {
    return ErrInvalidNetworkMemberLimit;
  }
  return limit;
}

Result<Network> NormalizeNetworkPolicy(const Network& network) {
  // Working on a copy keeps every field not normalised here, such as ID and Name, as given.
  Network n = network;
  auto broadcast = NormalizeBroadcastMode(n.BroadcastMode);
  if (!broadcast) {
    return broadcast.error();
  }
  n.BroadcastMode = std::move(*broadcast);
  auto underlay = NormalizeUnderlayIPMode(n.UnderlayIPMode);
  if (!underlay) {
    return underlay.error();
  }
  n.UnderlayIPMode = std::move(*underlay);
  auto ttl = NormalizeEndpointTTLSeconds(n.EndpointTTLSeconds);
  if (!ttl) {
    return ttl.error();
  }
  n.EndpointTTLSeconds = *ttl;
  // The range is normalised before the member limit, which depends on it.
  auto cidr = NormalizeVirtualIPv4CIDR(n.VirtualIPv4CIDR);
  if (!cidr) {
    return cidr.error();
  }
  n.VirtualIPv4CIDR = std::move(*cidr);
  auto limit = NormalizeNetworkMemberLimit(n.MemberLimit, n.VirtualIPv4CIDR);
  if (!limit) {
    return limit.error();
  }
  n.MemberLimit = *limit;
  return n;
}

std::string NetworkPolicyRevision(const Network& network) {
  // On any normalisation failure the whole policy reverts to the defaults with the ID kept; the
  // member limit plays no part in the digest.
  Network n;
  if (auto normalized = NormalizeNetworkPolicy(network)) {
    n = std::move(*normalized);
  } else {
    n.ID = network.ID;
    n.BroadcastMode = kDefaultBroadcastMode;
    n.UnderlayIPMode = kDefaultUnderlayIPMode;
    n.EndpointTTLSeconds = kDefaultEndpointTTLSeconds;
    n.VirtualIPv4CIDR = kDefaultVirtualIPv4CIDR;
  }
  // A zero byte after each field keeps boundaries apart: ("ab", "c") and ("a", "bc") hash
  // differently.
  static constexpr uint8_t kZero[1] = {0};
  crypto::Sha256 h;
  for (const std::string& field : {n.ID, n.BroadcastMode, n.UnderlayIPMode,
                                   std::to_string(n.EndpointTTLSeconds), n.VirtualIPv4CIDR}) {
    h.Update(field).Update(kZero);
  }
  return base64url::Encode(h.Final());
}

}  // namespace corvanlink::control
