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
  // Read again each ticket epoch: the presence times a 200 shows are at most an epoch old.
  Result<std::shared_ptr<const SharedListing>> listing = deps.listings.Get(
      ctx, deps.store, n, *revision, now, deps.tickets.ListingIssueTime(n.ID, now));
  if (!listing.ok()) {
    return listing.error();
  }
  const crypto::HmacSha256& mac = deps.tickets.Mac();
  const int64_t epoch = ticketEpoch(mac, n.ID, ticketEpochWidth(deps.tickets.TTL()), now);
  const std::vector<std::string_view> stale = (*listing)->StaleMarksExcept(device_id);
  std::string tag = persistedRevision(mac, n.ID, device_id, *revision, epoch, stale);
  return std::optional<countedListing>(countedListing{std::move(*listing), std::move(tag)});
}

// The peers of the caller and their endpoints as shown, read from the store, which also tells
// why a caller may not list.
Result<std::vector<networkPeerResponse>> peerEntries(const RouteDeps& deps, const Context& ctx,
                                                     const DeviceCaller& caller,
                                                     const control::Network& network,
                                                     std::vector<control::NetworkPeer>& read) {
  Result<std::vector<control::NetworkPeer>> peers =
      deps.store.NetworkPeers(ctx, caller.device.ID, network.ID);
  if (!peers.ok()) {
    return peers.error();
  }
  read = std::move(*peers);
  const Time now = deps.NowUTC();
  std::vector<networkPeerResponse> entries;
  entries.reserve(read.size());
  for (const control::NetworkPeer& p : read) {
    entries.push_back(
        {.device = newDeviceResponse(p.Device),
         .membership = membershipFields(p.Membership),
         .endpoints = endpointResponses(p.Endpoints, network.EndpointTTLSeconds, now)});
  }
  return entries;
}

// Every member's entry of the shared listing up to its handshake key, rendered once per listing
// and ticket epoch for all callers. Errors: a ticket's.
Result<std::shared_ptr<const RenderedPeers>> renderedPeers(const RouteDeps& deps,
                                                           const control::Network& network,
                                                           std::string_view policy_revision,
                                                           const SharedListing& listing,
                                                           Time issued_at) {
  if (std::shared_ptr<const RenderedPeers> held = listing.Rendered->At(issued_at)) {
    return held;
  }
  auto out = std::make_shared<RenderedPeers>();
  out->IssuedAt = issued_at;
  out->Heads.reserve(listing.Members.size());
  // An empty handshake key renders last as "handshakeKey":""}; the head stops inside its quotes.
  constexpr std::string_view kTail = "\"}";
  for (size_t i = 0; i < listing.Members.size(); ++i) {
    const control::NetworkPeer& p = listing.Members[i];
    Result<membershipResponse> m = deps.tickets.ListingMembershipAt(
        issued_at, network, policy_revision, p.Device, p.Membership);
    if (!m.ok()) {
      return m.error();
    }
    std::string head;
    appendJSON(head, networkPeerResponse{.device = newDeviceResponse(p.Device),
                                         .membership = std::move(*m),
                                         .endpoints = listing.Fresh[i]});
    head.resize(head.size() - kTail.size());
    out->Heads.push_back(std::move(head));
  }
  listing.Rendered->Keep(out);
  return std::shared_ptr<const RenderedPeers>(std::move(out));
}

// The 200 answer of a caller in the shared listing: the rendered entries of every other member
// with the pair's handshake key, and the caller's own membership as just read.
void writeSharedListing(const RouteDeps& deps, http::ResponseWriter& w,
                        const control::Device& device, const control::NetworkMembership& own,
                        const control::Network& network, const SharedListing& listing,
                        size_t self) {
  const Time now = deps.NowUTC();
  const std::string policy_revision = control::NetworkPolicyRevision(network);
  const Time issued_at = deps.tickets.ListingIssueTime(network.ID, now);
  Result<membershipResponse> mine =
      deps.tickets.ListingMembershipAt(issued_at, network, policy_revision, device, own);
  if (!mine.ok()) {
    logOperationFailure(deps.logger, "network_peers_local_ticket");
    return w.WriteHeader(500);
  }
  Result<std::shared_ptr<const RenderedPeers>> rendered =
      renderedPeers(deps, network, policy_revision, listing, issued_at);
  if (!rendered.ok()) {
    logOperationFailure(deps.logger, "network_peer_ticket");
    return w.WriteHeader(500);
  }
  const std::vector<std::string>& heads = (*rendered)->Heads;
  const HandshakeKeys keys(deps.tickets.Mac(), network.ID, policy_revision);
  std::string body;
  size_t size = 1024;
  for (const std::string& h : heads) {
    size += h.size() + 48;
  }
  body.reserve(size);
  jsonObjectWriter o(body);
  appendJSON(o.Key("network"), deps.tickets.Network(network));
  appendJSON(o.Key("membership"), *mine);
  std::string& list = o.Key("peers");
  list.push_back('[');
  bool first = true;
  for (size_t i = 0; i < heads.size(); ++i) {
    if (i == self) {
      continue;
    }
    if (!first) {
      list.push_back(',');
    }
    first = false;
    list.append(heads[i]);
    list.append(keys.For(device.ID, listing.Members[i].Device.ID));
    list.append("\"}");
  }
  list.push_back(']');
  o.End();
  writeJSON(w, 200, body);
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

  if (persisted->has_value() && own->AutoConnect) {
    const SharedListing& listing = *(*persisted)->Listing;
    if (const int64_t self = listing.IndexOf(device.ID); self >= 0) {
      return writeSharedListing(deps, w, device, *own, *network, listing,
                                static_cast<size_t>(self));
    }
  }

  std::vector<control::NetworkPeer> read;
  Result<std::vector<networkPeerResponse>> listed = peerEntries(deps, ctx, caller, *network, read);
  if (!listed.ok()) {
    return writeError(w, listed.error());
  }
  std::vector<networkPeerResponse>& entries = *listed;
  const Time now = deps.NowUTC();
  // Every handshake key and ticket of the listing names the same policy revision.
  const std::string policy_revision = control::NetworkPolicyRevision(*network);
  const HandshakeKeys keys(deps.tickets.Mac(), network->ID, policy_revision);
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].handshakeKey = keys.For(device.ID, read[i].Device.ID);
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
        issued_at, *network, policy_revision, read[i].Device, read[i].Membership);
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
