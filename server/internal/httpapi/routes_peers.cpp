// The peers route: a device's view of one network, with entity tags so that polling is cheap.

#include <optional>

#include "server/internal/control/errors.h"
#include "server/internal/control/network_policy.h"
#include "server/internal/httpapi/endpoints.h"
#include "server/internal/httpapi/error_status.h"
#include "server/internal/httpapi/objects.h"
#include "server/internal/httpapi/peers_revision.h"
#include "server/internal/httpapi/routes.h"

namespace corvanlink::httpapi {

namespace {

// The revision-counted path: the network's shared listing and the caller's tag over it.
struct countedListing {
  std::shared_ptr<const SharedListing> Listing;
  std::string Tag;
};

// Empty (no listing) when the store keeps no revision counter: the listing's digest is the tag.
Result<std::optional<countedListing>> persistedNetworkPeersRevision(const RouteDeps& deps,
                                                                    const Context& ctx,
                                                                    std::string_view device_id,
                                                                    const control::Network& n) {
  Result<uint64_t> revision = deps.store.NetworkRevision(ctx, n.ID);
  if (!revision.ok()) {
    if (errors::Is(revision.error(), control::ErrNotOffered)) {
      return std::optional<countedListing>();
    }
    return revision.error();
  }
  const Time now = deps.NowUTC();
  Result<std::shared_ptr<const SharedListing>> listing =
      deps.listings.Get(ctx, deps.store, n, *revision, now);
  if (!listing.ok()) {
    return listing.error();
  }
  const crypto::HmacSha256& mac = deps.tickets.Mac();
  const int64_t epoch = ticketEpoch(mac, n.ID, ticketEpochWidth(deps.tickets.TTL()), now);
  const std::vector<std::string_view> stale = (*listing)->StaleMarksExcept(device_id);
  std::string tag = persistedRevision(mac, n.ID, device_id, *revision, epoch, stale);
  return std::optional<countedListing>(countedListing{std::move(*listing), std::move(tag)});
}

// The peers of the caller and their endpoints as shown: from the shared listing when the caller
// is in it, else from the store, which also tells why a caller may not list.
Result<std::vector<networkPeerResponse>> peerEntries(const RouteDeps& deps, const Context& ctx,
                                                     const DeviceCaller& caller,
                                                     const control::Network& network,
                                                     const SharedListing* shared,
                                                     std::vector<const control::NetworkPeer*>& from,
                                                     std::vector<control::NetworkPeer>& read) {
  std::vector<networkPeerResponse> entries;
  const int64_t own = shared != nullptr ? shared->IndexOf(caller.device.ID) : -1;
  if (own >= 0) {
    entries.reserve(shared->Members.size() - 1);
    for (size_t i = 0; i < shared->Members.size(); ++i) {
      if (static_cast<int64_t>(i) == own) {
        continue;
      }
      from.push_back(&shared->Members[i]);
      entries.push_back({.device = newDeviceResponse(shared->Members[i].Device),
                         .membership = membershipFields(shared->Members[i].Membership),
                         .endpoints = shared->Fresh[i]});
    }
    return entries;
  }
  Result<std::vector<control::NetworkPeer>> peers =
      deps.store.NetworkPeers(ctx, caller.device.ID, network.ID);
  if (!peers.ok()) {
    return peers.error();
  }
  read = std::move(*peers);
  const Time now = deps.NowUTC();
  entries.reserve(read.size());
  for (const control::NetworkPeer& p : read) {
    from.push_back(&p);
    entries.push_back(
        {.device = newDeviceResponse(p.Device),
         .membership = membershipFields(p.Membership),
         .endpoints = endpointResponses(p.Endpoints, network.EndpointTTLSeconds, now)});
  }
  return entries;
}

}  // namespace

void HandleNetworkPeers(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
                        const DeviceCaller& caller) {
  const control::Device& device = caller.device;
  networkPeersRequest req;
  if (!decodeJSON(w, r, deps.maxBodyBytes, &req).ok()) {
    return w.WriteHeader(400);
  }
  Result<control::NetworkID> network_id = control::ParseNetworkID(req.networkId);
  if (!network_id.ok()) {
    return w.WriteHeader(404);
  }
  const Context& ctx = r.context();
  Result<control::Network> network = deps.store.NetworkByID(ctx, *network_id);
  if (!network.ok()) {
    return writeError(w, network.error(), {{control::ErrForbidden, 500}});
  }
  Result<control::NetworkMembership> own =
      deps.store.NetworkMembership(ctx, network->ID, device.ID);
  if (!own.ok()) {
    // Not a member of a network that exists: refused, not hidden.
    return writeError(w, own.error(), {{control::ErrNotFound, 403}});
  }
  if (own->State != control::kMembershipStateActive) {
    return w.WriteHeader(403);
  }
  own = deps.presence.RefreshMembership(ctx, *own);
  if (!own.ok()) {
    return writeError(w, own.error(), {{control::ErrNotFound, 500}});
  }

  Result<std::optional<countedListing>> persisted =
      persistedNetworkPeersRevision(deps, ctx, device.ID, *network);
  if (!persisted.ok()) {
    return writeError(w, persisted.error(), {{control::ErrForbidden, 500}});
  }
  const std::vector<std::string_view> if_none_match = r.headers().Values("If-None-Match");
  if (persisted->has_value()) {
    const std::string& tag = (*persisted)->Tag;
    w.Header().Set("ETag", quoteETag(tag));
    // A member that does not connect automatically lists no peers, so it always gets the body.
    if (own->AutoConnect && etagMatches(if_none_match, tag)) {
      return w.WriteHeader(304);
    }
  }

  // Devices, memberships and endpoints of the peers: shared ones point into the listing, which
  // this request holds on to.
  std::vector<const control::NetworkPeer*> from;
  std::vector<control::NetworkPeer> read;
  Result<std::vector<networkPeerResponse>> listed = peerEntries(
      deps, ctx, caller, *network,
      persisted->has_value() && own->AutoConnect ? (*persisted)->Listing.get() : nullptr, from,
      read);
  if (!listed.ok()) {
    return writeError(w, listed.error());
  }
  std::vector<networkPeerResponse>& entries = *listed;
  const Time now = deps.NowUTC();
  // Every handshake key and ticket of the listing names the same policy revision.
  const std::string policy_revision = control::NetworkPolicyRevision(*network);
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].handshakeKey = pairwiseHandshakeKey(
        deps.tickets.Mac(), device.ID, from[i]->Device.ID, network->ID, policy_revision);
  }
  const networkResponse shown = deps.tickets.Network(*network);
  if (!persisted->has_value()) {
    const std::string revision = networkPeersRevision(entries, shown);
    w.Header().Set("ETag", quoteETag(revision));
    if (etagMatches(if_none_match, revision)) {
      return w.WriteHeader(304);
    }
  }

  // Tickets only on the way to a full answer; a 304 signs nothing. Issued at the start of the
  // network's ticket epoch, they are signed once per membership for all callers of the epoch.
  const Time issued_at = deps.tickets.ListingIssueTime(network->ID, now);
  Result<membershipResponse> mine =
      deps.tickets.ListingMembershipAt(issued_at, *network, policy_revision, device, *own);
  if (!mine.ok()) {
    logOperationFailure(deps.logger, "network_peers_local_ticket");
    return w.WriteHeader(500);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    Result<membershipResponse> m = deps.tickets.ListingMembershipAt(
        issued_at, *network, policy_revision, from[i]->Device, from[i]->Membership);
    if (!m.ok()) {
      logOperationFailure(deps.logger, "network_peer_ticket");
      return w.WriteHeader(500);
    }
    entries[i].membership = std::move(*m);
  }

  std::string body;
  jsonObjectWriter o(body);
  appendJSON(o.Key("network"), shown);
  appendJSON(o.Key("membership"), *mine);
  std::string& list = o.Key("peers");
  list.push_back('[');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) {
      list.push_back(',');
    }
    appendJSON(list, entries[i]);
  }
  list.push_back(']');
  o.End();
  writeJSON(w, 200, body);
}

}  // namespace corvanlink::httpapi
