#pragma once

// The members a network's peers listings are made from, read once and shared by every caller
// until the network's revision moves or an endpoint may have crossed its freshness boundary. A
// polling device then costs no member read, and its tag can name exactly which endpoints of its
// listing are stale without a time bucket.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"
#include "platform/sync.h"
#include "platform/time.h"
#include "server/internal/control/model.h"
#include "server/internal/control/store.h"
#include "server/internal/httpapi/objects.h"

namespace corvanlink::httpapi {

// Each member's peer entry as JSON up to its handshake key's value, with tickets issued at
// IssuedAt: what every caller's 200 answer repeats.
struct RenderedPeers {
  Time IssuedAt;
  std::vector<std::string> Heads;
};

// The rendered entries of one listing, made by the first 200 answer of a ticket epoch.
class RenderedSlot {
 public:
  // The entries rendered for tickets issued at issued_at, else null.
  std::shared_ptr<const RenderedPeers> At(Time issued_at) EXCLUDES(mu_);
  void Keep(std::shared_ptr<const RenderedPeers> peers) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::shared_ptr<const RenderedPeers> peers_ GUARDED_BY(mu_);
};

struct SharedListing {
  uint64_t Revision = 0;
  // The active, auto-connecting, unblocked members, by device ID.
  std::vector<control::NetworkPeer> Members;
  // Per member: its endpoints that were fresh when read, and a digest naming the stale ones
  // (empty when none is).
  std::vector<std::vector<endpointResponse>> Fresh;
  std::vector<std::string> StaleMarks;
  Time ReadAt;
  // The last instant at which what was read still tells every endpoint's side of its boundary:
  // a fresh endpoint is not yet past it, and a stale one has had little time to be reported
  // again (a new report of the same endpoint does not move the revision).
  Time ValidUntil;
  std::shared_ptr<RenderedSlot> Rendered = std::make_shared<RenderedSlot>();

  // The member's index, or -1.
  int64_t IndexOf(std::string_view device_id) const;
  // The stale marks of every member but the caller, in member order.
  std::vector<std::string_view> StaleMarksExcept(std::string_view device_id) const;
};

// Builds the shared listing from a network's members as the store gives them (any order).
SharedListing BuildSharedListing(std::vector<control::NetworkPeer> members, uint64_t revision,
                                 int64_t endpoint_ttl_seconds, Time now);

class PeersListings {
 public:
  // The network's shared listing at revision, read from the store when the one held is of
  // another revision, no longer valid at now, or read before read_after (so that the presence
  // times it shows are not older than that). Errors: the store's.
  Result<std::shared_ptr<const SharedListing>> Get(const Context& ctx, control::Store& store,
                                                   const control::Network& network,
                                                   uint64_t revision, Time now, Time read_after)
      EXCLUDES(mu_);

  // Networks held.
  size_t Size() EXCLUDES(mu_);

 private:
  struct entry {
    std::shared_ptr<const SharedListing> Listing;
    Time UsedAt;
  };

  // Drops the listings of networks nobody has polled for a while, so memory follows use.
  void sweepLocked(Time now) REQUIRES(mu_);

  Mutex mu_;
  std::unordered_map<std::string, entry> by_network_ GUARDED_BY(mu_);
  Time swept_at_ GUARDED_BY(mu_);
};

}  // namespace corvanlink::httpapi
