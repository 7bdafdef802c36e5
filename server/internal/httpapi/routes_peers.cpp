// The peers route: a device's view of one network, with entity tags so that polling is cheap.

#include "server/internal/control/errors.h"
#include "server/internal/control/network_policy.h"
#include "server/internal/httpapi/endpoints.h"
#include "server/internal/httpapi/error_status.h"
#include "server/internal/httpapi/objects.h"
#include "server/internal/httpapi/peers_revision.h"
#include "server/internal/httpapi/routes.h"

namespace corvanlink::httpapi {

namespace {

Result<std::string> persistedNetworkPeersRevision(const RouteDeps& deps, const Context& ctx,
                                                  std::string_view device_id,
                                                  const control::Network& n) {
  Result<uint64_t> revision = deps.store.NetworkRevision(ctx, n.ID);
  if (!revision.ok()) {
    // A store without a counter: the listing's digest is the tag.
    if (errors::Is(revision.error(), control::ErrNotOffered)) {
      return std::string();
    }
    return revision.error();
  }
  const crypto::HmacSha256& mac = deps.tickets.Mac();
  return persistedRevision(mac, n.ID, device_id, *revision,
                           endpointFreshnessBucket(mac, n, device_id, deps.NowUTC()));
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

  Result<std::string> persisted = persistedNetworkPeersRevision(deps, ctx, device.ID, *network);
  if (!persisted.ok()) {
    return writeError(w, persisted.error(), {{control::ErrForbidden, 500}});
  }
  const std::vector<std::string_view> if_none_match = r.headers().Values("If-None-Match");
  if (!persisted->empty()) {
    w.Header().Set("ETag", quoteETag(*persisted));
    // A member that does not connect automatically lists no peers, so it always gets the body.
    if (own->AutoConnect && etagMatches(if_none_match, *persisted)) {
      return w.WriteHeader(304);
    }
  }

  Result<std::vector<control::NetworkPeer>> peers =
      deps.store.NetworkPeers(ctx, device.ID, network->ID);
  if (!peers.ok()) {
    return writeError(w, peers.error());
  }
  const Time now = deps.NowUTC();
  // Every handshake key and ticket of the listing names the same policy revision.
  const std::string policy_revision = control::NetworkPolicyRevision(*network);
  std::vector<networkPeerResponse> entries;
  entries.reserve(peers->size());
  for (const control::NetworkPeer& p : *peers) {
    entries.push_back(networkPeerResponse{
        .device = newDeviceResponse(p.Device),
        .membership = membershipFields(p.Membership),
        .endpoints = endpointResponses(p.Endpoints, network->EndpointTTLSeconds, now),
        .handshakeKey = pairwiseHandshakeKey(deps.tickets.Mac(), device.ID, p.Device.ID,
                                             network->ID, policy_revision),
    });
  }
  const networkResponse shown = deps.tickets.Network(*network);
  if (persisted->empty()) {
    const std::string revision = networkPeersRevision(entries, shown);
    w.Header().Set("ETag", quoteETag(revision));
    if (etagMatches(if_none_match, revision)) {
      return w.WriteHeader(304);
    }
  }

  // Tickets only on the way to a full answer; a 304 signs nothing.
  const Time issued_at = now.Truncate(Duration::Seconds(1));
  Result<membershipResponse> mine =
      deps.tickets.MembershipAt(issued_at, *network, policy_revision, device, *own);
  if (!mine.ok()) {
    logOperationFailure(deps.logger, "network_peers_local_ticket");
    return w.WriteHeader(500);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    Result<membershipResponse> m = deps.tickets.MembershipAt(
        issued_at, *network, policy_revision, (*peers)[i].Device, (*peers)[i].Membership);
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
