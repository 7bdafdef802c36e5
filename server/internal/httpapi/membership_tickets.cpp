/*
 * Signs membership tickets for active, auto-connecting members and builds the network view that
 * carries the ticket public key. New settles the TTL and the signing key, then derives the MAC and
 * the published key from that key. Membership stamps tickets with the current second. Listings use
 * an issue time fixed per network and epoch, and read from their own listing_cache_. Both paths go
 * through membershipFrom, which builds the cache key and hands signing to the cache's loadOrIssue.
 */
#include "server/internal/httpapi/membership_tickets.h"

#include "platform/base64url.h"
#include "protocol/ticket/ticket.h"
#include "server/internal/control/network_policy.h"
#include "server/internal/httpapi/peers_revision.h"
#include "server/internal/identity/identity.h"

namespace corvanlink::httpapi {
namespace {

constexpr Duration kDefaultTicketTTL = Duration::Seconds(600);
// Shown for a stored network whose policy does not read back.
constexpr std::string_view kFallbackVirtualIPv4CIDR = "10.253.0.0/16";

}  // namespace

Result<std::unique_ptr<MembershipTickets>> MembershipTickets::New(std::vector<uint8_t>& signing_key,
                                                                  Duration ttl, Clock now) {
  // A zero or negative ttl falls back to 600 seconds.
  std::unique_ptr<MembershipTickets> t(
      new MembershipTickets(ttl <= Duration(0) ? kDefaultTicketTTL : ttl));
  t->now_ = std::move(now);
  // A key of exactly the private key size is used; any other length gets a freshly generated key.
  if (signing_key.size() == crypto::kEd25519PrivateKeySize) {
    t->signingKey_ = crypto::Ed25519PrivateKey::FromBytes(signing_key);
  } else {
    Result<crypto::Ed25519PrivateKey> key = crypto::Ed25519PrivateKey::Generate();
    if (!key.ok()) {
      return key.error();
    }
    t->signingKey_ = *key;
  }
  // The caller's key bytes are wiped once copied into the key object.
  crypto::Wipe(signing_key);
  t->mac_.emplace(t->signingKey_.Raw());
  // Bytes 32 to 63 of the raw private key, base64url-encoded, form the key published in every
  // networkResponse.
  t->publicKey_ = base64url::Encode(t->signingKey_.Raw().subspan(32, 32));
  return t;
}

MembershipTickets::MembershipTickets(Duration ttl)
    : ttl_(ttl), listing_cache_(ticketEpochWidth(ttl)) {}

networkResponse MembershipTickets::Network(const control::Network& n) const {
  Result<control::Network> normalized = control::NormalizeNetworkPolicy(n);
  control::Network shown = n;
  if (normalized.ok()) {
    shown = std::move(*normalized);
  } else {
    shown.BroadcastMode = control::kDefaultBroadcastMode;
    shown.UnderlayIPMode = control::kDefaultUnderlayIPMode;
    shown.EndpointTTLSeconds = control::kDefaultEndpointTTLSeconds;
    shown.VirtualIPv4CIDR = kFallbackVirtualIPv4CIDR;
  }
  return networkResponse{.id = shown.ID,
                         .name = shown.Name,
                         .broadcastMode = shown.BroadcastMode,
                         .underlayIpMode = shown.UnderlayIPMode,
                         .endpointTtlSeconds = shown.EndpointTTLSeconds,
                         .virtualIpv4Cidr = shown.VirtualIPv4CIDR,
                         .policyRevision = control::NetworkPolicyRevision(shown),
                         .ticketPublicKey = publicKey_,
                         .createdAt = shown.CreatedAt,
                         .updatedAt = shown.UpdatedAt};
}

Result<membershipResponse> MembershipTickets::MembershipAt(Time issued_at,
                                                           const control::Network& n,
                                                           std::string_view policy_revision,
                                                           const control::Device& d,
                                                           const control::NetworkMembership& m) {
  return membershipFrom(cache_, issued_at, n, policy_revision, d, m);
}

Time MembershipTickets::ListingIssueTime(std::string_view network_id, Time now) const {
  const int64_t width = ticketEpochWidth(ttl_);
  const int64_t epoch = ticketEpoch(*mac_, network_id, width, now);
  // The phase depends only on the network, so every call within one epoch returns the same time.
  // For example, width 300, epoch 5 and phase 40 give Unix time 1460 for that whole epoch.
  const int64_t phase = static_cast<int64_t>(endpointFreshnessPhase(*mac_, network_id, "") % width);
  return Time::FromUnix(epoch * width - phase).UTC();
}

Result<membershipResponse> MembershipTickets::ListingMembershipAt(
    Time issued_at, const control::Network& n, std::string_view policy_revision,
    const control::Device& d, const control::NetworkMembership& m) {
  return membershipFrom(listing_cache_, issued_at, n, policy_revision, d, m);
}

Result<membershipResponse> MembershipTickets::membershipFrom(membershipTicketCache& cache,
                                                             Time issued_at,
                                                             const control::Network& n,
                                                             std::string_view policy_revision,
                                                             const control::Device& d,
                                                             const control::NetworkMembership& m) {
  membershipResponse out = membershipFields(m);
  // An inactive or non-auto-connecting membership gets its fields without a ticket, and its device
  // key is not checked.
  if (m.State != control::kMembershipStateActive || !m.AutoConnect) {
    return out;
  }
  if (d.PublicKey.size() != identity::kPublicKeySize) {
    return identity::ErrInvalidPublicKey;
  }
  // The key holds everything the ticket signs except the times, so a change in device key, virtual
  // IP or policy revision selects a different entry.
  membershipTicketCacheKey key{.networkID = n.ID,
                               .deviceID = d.ID,
                               .devicePublicKey = base64url::Encode(d.PublicKey),
                               .virtualIP = m.VirtualIP,
                               .policyRevision = std::string(policy_revision)};
  const Time expires_at = issued_at.Add(ttl_);
  Result<std::string> ticket = cache.loadOrIssue(
      issued_at,
      [&]() -> Result<std::string> {
        return ticket::Sign(signingKey_.Raw(), key.networkID, key.deviceID, key.devicePublicKey,
                            key.virtualIP, key.policyRevision, issued_at, expires_at);
      },
      key);
  if (!ticket.ok()) {
    return ticket.error();
  }
  out.ticket = std::move(*ticket);
  return out;
}

Result<membershipResponse> MembershipTickets::Membership(const control::Network& n,
                                                         const control::Device& d,
                                                         const control::NetworkMembership& m) {
  // Truncation to whole seconds makes the issue and expiry times second-precise. The revision is
  // computed from n as stored, not normalized.
  return MembershipAt(now_().UTC().Truncate(Duration::Seconds(1)), n,
                      control::NetworkPolicyRevision(n), d, m);
}

}  // namespace corvanlink::httpapi
