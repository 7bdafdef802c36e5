#pragma once

// The ticket-signing key and what it makes: network objects that name its public half,
// membership objects with their tickets, and the key for entity tags and handshake keys.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"
#include "platform/result.h"
#include "platform/time.h"
#include "server/internal/control/model.h"
#include "server/internal/httpapi/objects.h"
#include "server/internal/httpapi/ticket_cache.h"

namespace corvanlink::httpapi {

class MembershipTickets {
 public:
  // signing_key: the 64-byte Ed25519 private key, wiped here; any other length: a fresh key
  // pair. ttl zero or less: 600 s. Errors: the random source's.
  static Result<std::unique_ptr<MembershipTickets>> New(std::vector<uint8_t>& signing_key,
                                                        Duration ttl, Clock now);

  // The base64url text of the ticket-verifying public key sent in network objects.
  const std::string& PublicKey() const { return publicKey_; }
  // The signing key as an HMAC key: entity tags and handshake keys start from copies of it.
  const crypto::HmacSha256& Mac() const { return *mac_; }
  // How long a ticket is valid from its issue time.
  Duration TTL() const { return ttl_; }

  networkResponse Network(const control::Network& n) const;
  // policy_revision is the network's (control::NetworkPolicyRevision), worked out once by callers
  // that issue many tickets for one network.
  Result<membershipResponse> MembershipAt(Time issued_at, const control::Network& n,
                                          std::string_view policy_revision,
                                          const control::Device& d,
                                          const control::NetworkMembership& m);
  // For peers listings: issued at the start of the network's current ticket epoch, so that every
  // listing of the network within the epoch shares one ticket per membership.
  Time ListingIssueTime(std::string_view network_id, Time now) const;
  Result<membershipResponse> ListingMembershipAt(Time issued_at, const control::Network& n,
                                                 std::string_view policy_revision,
                                                 const control::Device& d,
                                                 const control::NetworkMembership& m);
  // Issued now, to the second.
  Result<membershipResponse> Membership(const control::Network& n, const control::Device& d,
                                        const control::NetworkMembership& m);

 private:
  explicit MembershipTickets(Duration ttl);

  Result<membershipResponse> membershipFrom(membershipTicketCache& cache, Time issued_at,
                                            const control::Network& n,
                                            std::string_view policy_revision,
                                            const control::Device& d,
                                            const control::NetworkMembership& m);

  Clock now_;
  crypto::Ed25519PrivateKey signingKey_;
  std::optional<crypto::HmacSha256> mac_;
  std::string publicKey_;
  Duration ttl_;
  membershipTicketCache cache_;
  // Keeps a ticket epoch's tickets for as long as the epoch lasts.
  membershipTicketCache listing_cache_;
};

}  // namespace corvanlink::httpapi
