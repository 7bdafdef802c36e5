/*
 * Builds and caches, for each network, the member listing that peers answers are drawn from.
 * BuildSharedListing filters the store's members and sorts them by device ID. It then splits each
 * member's endpoints into fresh ones and a digest of the stale ones, and sets ValidUntil to the
 * first instant that split may change. PeersListings::Get hands the held listing to every poll
 * while the revision, time and read_after allow it. Otherwise it reads the store outside its lock
 * and stores the new build. Each listing carries a RenderedSlot for one epoch's rendered entries,
 * and idle networks are swept out.
 */
#include "server/internal/httpapi/peers_listing.h"

#include <algorithm>

#include "platform/base64url.h"
#include "platform/crypto.h"
#include "server/internal/httpapi/endpoints.h"
#include "server/internal/httpapi/peers_revision.h"

namespace corvanlink::httpapi {
namespace {

// How long a network's listing is kept after its last poll.
constexpr Duration kIdleListing = Duration::Seconds(600);

// A member is listed only when it is active, auto-connecting and its device is not blocked. The
// test drops a blocked device, an inactive state and a manual member.
bool listed(const control::NetworkPeer& p) {
  return p.Membership.State == control::kMembershipStateActive && p.Membership.AutoConnect &&
         !p.Device.Blocked();
}

}  // namespace

std::shared_ptr<const RenderedPeers> RenderedSlot::At(Time issued_at) {
  MutexLock lock(mu_);
  // The slot holds one rendering. A different issue time, or nothing kept yet, gives null, and the
  // caller must render again.
  if (peers_ && peers_->IssuedAt == issued_at) {
    return peers_;
  }
  return nullptr;
}

void RenderedSlot::Keep(std::shared_ptr<const RenderedPeers> peers) {
  MutexLock lock(mu_);
  // Replaces whatever was kept, so the slot holds only the latest rendering.
  peers_ = std::move(peers);
}

int64_t SharedListing::IndexOf(std::string_view device_id) const {
  // The binary search relies on Members being sorted by device ID, which BuildSharedListing
  // ensures.
  auto it = std::lower_bound(
      Members.begin(), Members.end(), device_id,
      [](const control::NetworkPeer& p, std::string_view id) { return p.Device.ID < id; });
  if (it == Members.end() || it->Device.ID != device_id) {
    return -1;
  }
  return it - Members.begin();
}

std::vector<std::string_view> SharedListing::StaleMarksExcept(std::string_view device_id) const {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < StaleMarks.size(); ++i) {
    // The indices line up because StaleMarks is sized to Members. The caller's own stale endpoints
    // are left out of its tag.
    if (!StaleMarks[i].empty() && Members[i].Device.ID != device_id) {
      out.push_back(StaleMarks[i]);
    }
  }
  return out;
}

SharedListing BuildSharedListing(std::vector<control::NetworkPeer> members, uint64_t revision,
                                 int64_t endpoint_ttl_seconds, Time now) {
  SharedListing out;
  out.Revision = revision;
  out.ReadAt = now;
  // Filtering before sorting and sizing keeps Fresh and StaleMarks index-aligned with the listed
  // members only.
  std::erase_if(members, [](const control::NetworkPeer& p) { return !listed(p); });
  std::sort(members.begin(), members.end(),
            [](const control::NetworkPeer& a, const control::NetworkPeer& b) {
              return a.Device.ID < b.Device.ID;
            });
  const Duration window = endpointFreshnessWindow(endpoint_ttl_seconds);
  // An endpoint updated at or after cutoff is fresh. A zero UpdatedAt counts as never reported, so
  // it is stale.
  const Time cutoff = now.Add(-window);
  // Nothing can change sides before the first fresh endpoint passes its boundary; a stale one
  // that is reported again is looked for a freshness width later.
  std::optional<Time> valid_until;
  bool any_stale = false;
  out.Fresh.resize(members.size());
  out.StaleMarks.resize(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    std::optional<crypto::Sha256> stale;
    for (const control::Endpoint& e : members[i].Endpoints) {
      if (!e.UpdatedAt.IsZero() && !e.UpdatedAt.Before(cutoff)) {
        out.Fresh[i].push_back({e.Addr, e.Source});
        // Example from the test: with TTL 45 s, an endpoint updated at 70 s has its boundary at
        // 115 s. valid_until keeps the earliest boundary seen.
        const Time boundary = e.UpdatedAt.Add(window);
        if (!valid_until || boundary.Before(*valid_until)) {
          valid_until = boundary;
        }
        continue;
      }
      // The digest starts with the device ID, so the same stale addresses on different members
      // give different marks. It then takes each stale endpoint's address and source in the order
      // the store gave them.
      if (!stale) {
        stale.emplace();
        writeRevisionField(*stale, members[i].Device.ID);
      }
      writeRevisionField(*stale, e.Addr);
      writeRevisionField(*stale, e.Source);
    }
    if (stale) {
      any_stale = true;
      out.StaleMarks[i] = base64url::Encode(stale->Final());
    }
  }
  if (any_stale) {
    // With TTL 45 s the width is 15 s, so recheck is now + 15 s − 1 ns. That is earlier than the
    // 115 s boundary in the test, so recheck becomes ValidUntil.
    const Time recheck = now.Add(Duration::Seconds(endpointFreshnessWidth(endpoint_ttl_seconds)) -
                                 Duration::Nanoseconds(1));
    if (!valid_until || recheck.Before(*valid_until)) {
      valid_until = recheck;
    }
  }
  // Nothing to age out: valid until the revision moves.
  out.ValidUntil = valid_until ? *valid_until : Time::FromUnix(int64_t{1} << 40);
  out.Members = std::move(members);
  return out;
}

Result<std::shared_ptr<const SharedListing>> PeersListings::Get(const Context& ctx,
                                                                control::Store& store,
                                                                const control::Network& network,
                                                                uint64_t revision, Time now,
                                                                Time read_after) {
  {
    MutexLock lock(mu_);
    // Sweeping before the lookup means an idle network's listing is dropped rather than served.
    sweepLocked(now);
    if (auto it = by_network_.find(network.ID); it != by_network_.end()) {
      const SharedListing& held = *it->second.Listing;
      // Reuse needs four things: the same revision, now not past ValidUntil, a clock not behind
      // the read time, and a read no older than read_after. The test shows a clock that went back
      // causing a fresh read.
      if (held.Revision == revision && !now.After(held.ValidUntil) && !now.Before(held.ReadAt) &&
          !held.ReadAt.Before(read_after)) {
        it->second.UsedAt = now;
        return it->second.Listing;
      }
    }
  }
  // Read without the lock: a store read may wait, and every other network's polls go on.
  Result<std::vector<control::NetworkPeer>> members = store.NetworkMembers(ctx, network.ID);
  if (!members.ok()) {
    return members.error();
  }
  auto built = std::make_shared<const SharedListing>(
      BuildSharedListing(std::move(*members), revision, network.EndpointTTLSeconds, now));
  MutexLock lock(mu_);
  // operator[] creates an empty entry for a network seen for the first time; the check below then
  // fills it.
  entry& e = by_network_[network.ID];
  // A listing read by a concurrent poll at a newer revision is kept.
  if (!e.Listing || e.Listing->Revision <= revision) {
    e.Listing = built;
  }
  e.UsedAt = now;
  // The caller always gets its own build, even when a newer listing was kept in the map.
  return std::shared_ptr<const SharedListing>(built);
}

size_t PeersListings::Size() {
  MutexLock lock(mu_);
  return by_network_.size();
}

void PeersListings::sweepLocked(Time now) {
  // Sweeps at most once per kIdleListing. While swept_at_ is zero, the call always sweeps.
  if (!swept_at_.IsZero() && now.Before(swept_at_.Add(kIdleListing))) {
    return;
  }
  swept_at_ = now;
  // Drops networks not used within kIdleListing before now. In the test, network n1 is gone once
  // n2 is read 3600 s later.
  std::erase_if(by_network_,
                [&](const auto& kv) { return kv.second.UsedAt.Add(kIdleListing).Before(now); });
}

}  // namespace corvanlink::httpapi
