#pragma once

// The peers listing's entity tags and the pairwise handshake keys: keyed digests only the server
// can compute, and an unkeyed digest of the listing for stores without a revision counter.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"
#include "platform/time.h"
#include "server/internal/control/model.h"
#include "server/internal/httpapi/objects.h"

namespace corvanlink::httpapi {

// Writes one digest field: its bytes, then a zero byte.
template <typename Digest>
void writeRevisionField(Digest& d, std::string_view field) {
  static constexpr uint8_t kZero[1] = {0};
  d.Update(field);
  d.Update(crypto::Bytes(kZero, 1));
}

// The functions below that take `keyed` start from a copy of it: a MAC keyed with the server's
// ticket-signing key and given nothing else.

// Spreads the moments at which different networks' ticket epochs begin across the epoch width.
uint32_t endpointFreshnessPhase(const crypto::HmacSha256& keyed, std::string_view network_id,
                                std::string_view device_id);

// A third of a stored endpoint TTL in whole seconds, kept within 3 to 30 seconds (45 s when the
// TTL is zero or negative): how soon an endpoint reported again after going stale is noticed.
int64_t endpointFreshnessWidth(int64_t ttl_seconds);

// The width of a ticket epoch: half the ticket lifetime in whole seconds, at least one. A device
// gets new tickets at least once an epoch, so the ones it holds keep half their lifetime.
int64_t ticketEpochWidth(Duration ticket_ttl);

// The ticket epoch the network is in at now; the epochs of different networks begin at
// different moments.
int64_t ticketEpoch(const crypto::HmacSha256& keyed, std::string_view network_id, int64_t width,
                    Time now);

// The tag from a store's revision counter: keyed over network, device, counter, ticket epoch and
// the marks of the endpoints of the caller's listing that are stale, so it moves only when what
// the caller would be shown does.
std::string persistedRevision(const crypto::HmacSha256& keyed, std::string_view network_id,
                              std::string_view device_id, uint64_t revision, int64_t ticket_epoch,
                              std::span<const std::string_view> stale_marks);

// The tag of a listing: what a device would see, without times and tickets.
std::string networkPeersRevision(const std::vector<networkPeerResponse>& peers,
                                 const networkResponse& network);

// The handshake keys of one network and policy revision: the fields they share are hashed once,
// so a listing pays only for each pair's own.
class HandshakeKeys {
 public:
  HandshakeKeys(const crypto::HmacSha256& keyed, std::string_view network_id,
                std::string_view policy_revision);
  // The key of the pair, the same whichever device comes first.
  std::string For(std::string_view a, std::string_view b) const;

 private:
  crypto::HmacSha256 prefix_;
};

// The same key for both devices of a pair, per network and policy revision.
std::string pairwiseHandshakeKey(const crypto::HmacSha256& keyed, std::string_view a,
                                 std::string_view b, std::string_view network_id,
                                 std::string_view policy_revision);

// The first If-None-Match value equals the revision, quoted or bare.
bool etagMatches(const std::vector<std::string_view>& if_none_match, std::string_view revision);

std::string quoteETag(std::string_view revision);

}  // namespace corvanlink::httpapi
