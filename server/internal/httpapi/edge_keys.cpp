/*
 * Holds the 32-byte key shared with the edge and uses it to seal discovery tickets and to open
 * endpoint attestations. The clock supplies issue times and freshness checks. Both paths derive
 * discovery material from a session's access token, so a ticket and an attestation for the same
 * token agree on the discovery ID.
 */
#include "server/internal/httpapi/edge_keys.h"

#include "platform/base64url.h"
#include "platform/crypto.h"
#include "platform/strings.h"
#include "protocol/discoverymaterial/discoverymaterial.h"
#include "protocol/discoveryticket/discoveryticket.h"
#include "protocol/endpointattestation/endpointattestation.h"

namespace corvanlink::httpapi {
namespace {

// The clock skew endpointattestation::Open allows for an attestation's timestamp.
constexpr Duration kAttestationSkew = Duration::Seconds(30);

}  // namespace

// Wipes the key copy so it does not outlive the object.
EdgeKeys::~EdgeKeys() { crypto::Wipe(key_); }

Result<std::string> EdgeKeys::DiscoveryTicket(std::string_view access_token,
                                              Time expires_at) const {
  // An all-zero key means no edge: the result is an empty ticket and success, not an error.
  if (crypto::IsAllZero(key_)) {
    return std::string();
  }
  discoverymaterial::Material material = discoverymaterial::Derive(access_token);
  discoveryticket::Claims claims{.DiscoveryID = material.DiscoveryID,
                                 .DiscoveryKey = material.DiscoveryKey,
                                 .IssuedAt = now_().UTC(),
                                 .ExpiresAt = expires_at.UTC()};
  Result<std::vector<uint8_t>> sealed = discoveryticket::Seal(key_, claims);
  // The derived key is wiped before the result is checked, so it is cleared on both paths.
  crypto::Wipe(claims.DiscoveryKey);
  if (!sealed.ok()) {
    return sealed.error();
  }
  return base64url::Encode(*sealed);
}

bool EdgeKeys::ValidEndpointAttestation(std::string_view access_token,
                                        const netip::AddrPort& endpoint,
                                        std::string_view attestation) const {
  std::optional<std::vector<uint8_t>> sealed = base64url::Decode(strings::TrimSpace(attestation));
  // Wrong sizes are refused before Open is called.
  if (!sealed || sealed->size() != endpointattestation::kSealedSize) {
    return false;
  }
  Result<endpointattestation::Claims> claims =
      endpointattestation::Open(*sealed, now_().UTC(), kAttestationSkew, key_);
  if (!claims.ok()) {
    return false;
  }
  // Both the address and the port must match the endpoint being stored.
  if (claims->Endpoint.addr() != endpoint.addr() || claims->Endpoint.port() != endpoint.port()) {
    return false;
  }
  discoverymaterial::Material material = discoverymaterial::Derive(access_token);
  return endpointattestation::MatchesDiscoveryID(*claims, material.DiscoveryID);
}

}  // namespace corvanlink::httpapi
