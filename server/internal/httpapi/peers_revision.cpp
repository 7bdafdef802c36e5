/*
 * Derives the digests behind peers answers: per-network phase offsets, freshness and ticket-epoch
 * widths, entity tags and pairwise handshake keys. It also matches request tags against them. The
 * keyed values start from a copy of the caller's HMAC and write a fixed label followed by fields
 * through writeRevisionField, so each kind of derivation is kept apart by its label.
 * persistedRevision folds the revision, ticket epoch and stale marks into one tag per device, and
 * etagMatches compares that tag with the request's first If-None-Match value.
 */
#include "server/internal/httpapi/peers_revision.h"

#include <algorithm>

#include "platform/base64url.h"
#include "server/internal/control/network_policy.h"

namespace corvanlink::httpapi {
namespace {

// Because each derivation has its own label, two derivations over the same fields never share an
// output.
constexpr std::string_view kPeersRevisionLabel = "corvanlink-network-peers-revision-v2";
constexpr std::string_view kFreshnessPhaseLabel = "corvanlink-endpoint-freshness-phase-v1";
constexpr std::string_view kHandshakeLabel = "corvanlink-pairwise-handshake-v1";

}  // namespace

uint32_t endpointFreshnessPhase(const crypto::HmacSha256& keyed, std::string_view network_id,
                                std::string_view device_id) {
  // Working on a copy leaves the caller's keyed state unchanged for its next use.
  crypto::HmacSha256 mac = keyed;
  writeRevisionField(mac, kFreshnessPhaseLabel);
  writeRevisionField(mac, network_id);
  writeRevisionField(mac, device_id);
  crypto::Digest d = mac.Final();
  // The first four digest bytes, read big-endian, give the phase.
  return (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | uint32_t{d[3]};
}

int64_t endpointFreshnessWidth(int64_t ttl_seconds) {
  constexpr int64_t kMinWidthNs = 3'000'000'000;
  constexpr int64_t kMaxWidthNs = 30'000'000'000;
  // A TTL of zero or less falls back to 45 s, which gives a 15 s width.
  if (ttl_seconds <= 0) {
    ttl_seconds = 45;
  }
  // Any TTL of 90 s or more gives the widest bucket; checking first keeps the nanoseconds in range.
  if (ttl_seconds >= 90) {
    return kMaxWidthNs / 1'000'000'000;
  }
  // A third of the TTL, clamped to between 3 s and 30 s and truncated to whole seconds. For
  // example, 45 s gives 15, 60 s gives 20, and 6 s gives 2 s, which is raised to 3.
  int64_t width = std::clamp(ttl_seconds * 1'000'000'000 / 3, kMinWidthNs, kMaxWidthNs);
  return width / 1'000'000'000;
}

int64_t ticketEpochWidth(Duration ticket_ttl) {
  // Half the ticket TTL in whole seconds, and at least 1. The 600 s default gives 300, and a 1 s
  // TTL gives 1.
  return std::max<int64_t>(ticket_ttl.Seconds() / 2, 1);
}

int64_t ticketEpoch(const crypto::HmacSha256& keyed, std::string_view network_id, int64_t width,
                    Time now) {
  // The phase uses an empty device ID, so every device of a network shares one epoch boundary.
  // Different networks' boundaries fall at different offsets within the width.
  const int64_t phase = static_cast<int64_t>(endpointFreshnessPhase(keyed, network_id, "") % width);
  const int64_t t = now.Unix() + phase;
  // Rounded down, also for times before 1970.
  return t >= 0 ? t / width : -((-t + width - 1) / width);
}

std::string persistedRevision(const crypto::HmacSha256& keyed, std::string_view network_id,
                              std::string_view device_id, uint64_t revision, int64_t ticket_epoch,
                              std::span<const std::string_view> stale_marks) {
  crypto::HmacSha256 mac = keyed;
  writeRevisionField(mac, kPeersRevisionLabel);
  writeRevisionField(mac, network_id);
  writeRevisionField(mac, device_id);
  // The revision and epoch are written as decimal text, so a change in either one gives a new tag.
  writeRevisionField(mac, std::to_string(revision));
  writeRevisionField(mac, std::to_string(ticket_epoch));
  // The marks are written in the order given. StaleMarksExcept supplies them in member order, so
  // equal listings give equal tags.
  for (std::string_view mark : stale_marks) {
    writeRevisionField(mac, mark);
  }
  return base64url::Encode(mac.Final());
}

std::string networkPeersRevision(const std::vector<networkPeerResponse>& peers,
                                 const networkResponse& network) {
  crypto::Sha256 h;
  // An unkeyed hash over the network's fields, then each peer's fields and endpoints, in list
  // order. endpointTtlSeconds, tickets and every time field are left out.
  for (std::string_view f :
       {std::string_view(network.id), std::string_view(network.name),
        std::string_view(network.broadcastMode), std::string_view(network.underlayIpMode),
        std::string_view(network.virtualIpv4Cidr), std::string_view(network.policyRevision),
        std::string_view(network.ticketPublicKey)}) {
    writeRevisionField(h, f);
  }
  for (const networkPeerResponse& p : peers) {
    for (std::string_view f :
         {std::string_view(p.device.id), std::string_view(p.device.name),
          std::string_view(p.device.publicKey), std::string_view(p.membership.networkId),
          std::string_view(p.membership.deviceId), std::string_view(p.membership.role),
          std::string_view(p.membership.state), std::string_view(p.membership.virtualIp),
          std::string_view(p.handshakeKey)}) {
      writeRevisionField(h, f);
    }
    // autoConnect is written as a word so the boolean feeds the hash like the other string fields.
    writeRevisionField(h, p.membership.autoConnect ? "auto" : "manual");
    for (const endpointResponse& e : p.endpoints) {
      writeRevisionField(h, e.addr);
      writeRevisionField(h, e.source);
    }
  }
  return base64url::Encode(h.Final());
}

HandshakeKeys::HandshakeKeys(const crypto::HmacSha256& keyed, std::string_view network_id,
                             std::string_view policy_revision)
    : prefix_(keyed) {
  // The label, network and policy revision are written once; For then copies this prefix for each
  // pair.
  writeRevisionField(prefix_, kHandshakeLabel);
  writeRevisionField(prefix_, network_id);
  writeRevisionField(prefix_, policy_revision);
}

std::string HandshakeKeys::For(std::string_view a, std::string_view b) const {
  // Ordering the pair makes For(a, b) equal For(b, a), so both peers of a pair get the same key.
  if (b < a) {
    std::swap(a, b);
  }
  crypto::HmacSha256 mac = prefix_;
  writeRevisionField(mac, a);
  writeRevisionField(mac, b);
  return base64url::Encode(mac.Final());
}

std::string pairwiseHandshakeKey(const crypto::HmacSha256& keyed, std::string_view a,
                                 std::string_view b, std::string_view network_id,
                                 std::string_view policy_revision) {
  // Builds the prefix on every call, whereas a kept HandshakeKeys reuses one prefix across many
  // pairs.
  return HandshakeKeys(keyed, network_id, policy_revision).For(a, b);
}

bool etagMatches(const std::vector<std::string_view>& if_none_match, std::string_view revision) {
  // A missing header or an empty revision never matches.
  if (if_none_match.empty() || revision.empty()) {
    return false;
  }
  // Only the first If-None-Match value is compared. It matches either bare or wrapped in double
  // quotes, the form quoteETag writes.
  std::string_view v = if_none_match.front();
  return v == revision || (v.size() == revision.size() + 2 && v.front() == '"' && v.back() == '"' &&
                           v.substr(1, revision.size()) == revision);
}

std::string quoteETag(std::string_view revision) {
  std::string out;
  out.reserve(revision.size() + 2);
  out.push_back('"');
  out.append(revision);
  out.push_back('"');
  return out;
}

}  // namespace corvanlink::httpapi
