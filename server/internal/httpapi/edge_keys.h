#pragma once

// The key shared with the edge: discovery tickets for new sessions, and the attestations of
// observed endpoints that the edge seals.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/netip.h"
#include "platform/result.h"
#include "platform/time.h"

namespace corvanlink::httpapi {

class EdgeKeys {
 public:
  // All zero: sessions carry no discovery ticket and no attestation is accepted.
  EdgeKeys(const std::array<uint8_t, 32>& key, Clock now) : key_(key), now_(std::move(now)) {}
  ~EdgeKeys();
  EdgeKeys(const EdgeKeys&) = delete;
  EdgeKeys& operator=(const EdgeKeys&) = delete;

  // The sealed ticket for a session's token, base64url; empty without an edge key.
  Result<std::string> DiscoveryTicket(std::string_view access_token, Time expires_at) const;
  // True when the attestation was sealed by the edge for this endpoint and this token's
  // discovery identity, recently.
  bool ValidEndpointAttestation(std::string_view access_token, const netip::AddrPort& endpoint,
                                std::string_view attestation) const;

 private:
  std::array<uint8_t, 32> key_;
  Clock now_;
};

}  // namespace corvanlink::httpapi
