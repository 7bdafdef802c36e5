// Network membership routes and the network and membership objects.

#include "platform/base64url.h"
#include "protocol/ticket/ticket.h"
#include "server/internal/control/errors.h"
#include "server/internal/control/network_policy.h"
#include "server/internal/httpapi/error_status.h"
#include "server/internal/httpapi/objects.h"
#include "server/internal/httpapi/server.h"

namespace corvanlink::httpapi {

networkResponse Server::newNetworkResponse(const control::Network& n) const {
  Result<control::Network> normalized = control::NormalizeNetworkPolicy(n);
  control::Network shown = n;
  if (normalized.ok()) {
    shown = std::move(*normalized);
  } else {
    shown.BroadcastMode = control::kDefaultBroadcastMode;
    shown.UnderlayIPMode = control::kDefaultUnderlayIPMode;
    shown.EndpointTTLSeconds = control::kDefaultEndpointTTLSeconds;
    shown.VirtualIPv4CIDR = "10.253.0.0/16";
  }
  return networkResponse{.id = shown.ID,
                         .name = shown.Name,
                         .broadcastMode = shown.BroadcastMode,
                         .underlayIpMode = shown.UnderlayIPMode,
                         .endpointTtlSeconds = shown.EndpointTTLSeconds,
                         .virtualIpv4Cidr = shown.VirtualIPv4CIDR,
                         .policyRevision = control::NetworkPolicyRevision(shown),
                         .ticketPublicKey = ticketPublicKey_,
                         .createdAt = shown.CreatedAt,
                         .updatedAt = shown.UpdatedAt};
}

Result<membershipResponse> Server::newMembershipResponseAt(Time issued_at,
                                                           const control::Network& n,
                                                           std::string_view policy_revision,
                                                           const control::Device& d,
                                                           const control::NetworkMembership& m) {
  membershipResponse out = membershipFields(m);
  if (m.State != control::kMembershipStateActive || !m.AutoConnect) {
    return out;
  }
  if (d.PublicKey.size() != identity::kPublicKeySize) {
    return identity::ErrInvalidPublicKey;
  }
  membershipTicketCacheKey key{.networkID = n.ID,
                               .deviceID = d.ID,
                               .devicePublicKey = base64url::Encode(d.PublicKey),
                               .virtualIP = m.VirtualIP,
                               .policyRevision = std::string(policy_revision)};
  const Time expires_at = issued_at.Add(ticketTTL_);
  Result<std::string> ticket = membershipTickets_.loadOrIssue(
      issued_at,
      [&]() -> Result<std::string> {
        return ticket::Sign(ticketSigningKey_.Raw(), key.networkID, key.deviceID,
                            key.devicePublicKey, key.virtualIP, key.policyRevision, issued_at,
                            expires_at);
      },
      key);
  if (!ticket.ok()) {
    return ticket.error();
  }
  out.ticket = std::move(*ticket);
  return out;
}

Result<membershipResponse> Server::newMembershipResponse(const control::Network& n,
                                                         const control::Device& d,
                                                         const control::NetworkMembership& m) {
  return newMembershipResponseAt(nowUTC().Truncate(Duration::Seconds(1)), n,
                                 control::NetworkPolicyRevision(n), d, m);
}

void Server::handleJoinNetwork(http::ResponseWriter& w, http::Request& r,
                               const admittedRequest& a) {
  const control::Network* network = admittedNetwork(a);
  if (network == nullptr) {
    return w.WriteHeader(500);
  }
  joinNetworkRequest req;
  if (!decodeJSON(w, r, maxBodyBytes_, &req).ok()) {
    return w.WriteHeader(404);
  }
  Result<std::string> name = requestproof::NormalizeNetworkName(req.networkName);
  if (!name.ok() || *name != network->Name) {
    return w.WriteHeader(404);
  }
  Result<std::string> deviceName = identity::ValidateDeviceName(req.name);
  Result<std::vector<uint8_t>> publicKey = identity::DecodePublicKey(req.publicKey);
  if (!deviceName.ok() || !publicKey.ok()) {
    return w.WriteHeader(404);
  }
  Result<identity::DeviceID> id = identity::DeriveDeviceID(*publicKey);
  if (!id.ok()) {
    return w.WriteHeader(404);
  }
  const Time now = nowUTC().Truncate(Duration::Microseconds(1));
  control::Device device{.ID = *id,
                         .Name = *deviceName,
                         .PublicKey = *publicKey,
                         .CreatedAt = now,
                         .LastSeenAt = now,
                         .BlockedAt = std::nullopt};
  control::NetworkMembership membership{.NetworkID = network->ID,
                                        .DeviceID = *id,
                                        .Role = std::string(control::kMembershipRoleMember),
                                        .State = std::string(control::kMembershipStateActive),
                                        .AutoConnect = true,
                                        .VirtualIP = "",
                                        .JoinedAt = now,
                                        .LastSeenAt = now};
  Result<control::Enrollment> enrolled = [&] {
    // A presence refresh of the device writes back the whole membership it read: holding its
    // shard keeps that write from undoing a re-join.
    presenceLockSet::guard lock(presenceLocks_.shard(device.ID));
    return store_->EnrollNetworkDevice(r.context(), device, membership);
  }();
  if (!enrolled.ok()) {
    // A full or closed network looks like no network to a joining device.
    const int status = statusOf(enrolled.error(), {{control::ErrNetworkMemberLimitReached, 404},
                                                   {control::ErrForbidden, 404}});
    if (status == 500) {
      logOperationFailure("network_enrollment");
    }
    return w.WriteHeader(status);
  }
  Result<membershipResponse> m =
      newMembershipResponse(*network, enrolled->Device, enrolled->Membership);
  if (!m.ok()) {
    logOperationFailure("network_join_ticket");
    return w.WriteHeader(500);
  }
  std::string body;
  jsonObjectWriter o(body);
  appendJSON(o.Key("device"), newDeviceResponse(enrolled->Device));
  appendJSON(o.Key("network"), newNetworkResponse(*network));
  appendJSON(o.Key("membership"), *m);
  o.End();
  writeJSON(w, 201, body);
}

void Server::handleNetworks(http::ResponseWriter& w, http::Request& r, const admittedRequest& a) {
  const control::Device* device = admittedDevice(a);
  if (device == nullptr) {
    return w.WriteHeader(500);
  }
  Result<std::vector<control::NetworkMembershipView>> views =
      store_->NetworkMembershipsByDevice(r.context(), device->ID);
  if (!views.ok()) {
    return writeError(w, views.error(), {{control::ErrNotFound, 500}});
  }
  // One issue time for the whole listing.
  const Time issued_at = nowUTC().Truncate(Duration::Seconds(1));
  std::string body;
  jsonObjectWriter o(body);
  std::string& list = o.Key("networks");
  list.push_back('[');
  bool first = true;
  for (const control::NetworkMembershipView& v : *views) {
    Result<membershipResponse> m = newMembershipResponseAt(
        issued_at, v.Network, control::NetworkPolicyRevision(v.Network), *device, v.Membership);
    if (!m.ok()) {
      logOperationFailure("network_membership_ticket");
      return w.WriteHeader(500);
    }
    if (!first) {
      list.push_back(',');
    }
    first = false;
    jsonObjectWriter entry(list);
    appendJSON(entry.Key("network"), newNetworkResponse(v.Network));
    appendJSON(entry.Key("membership"), *m);
    entry.End();
  }
  list.push_back(']');
  o.End();
  writeJSON(w, 200, body);
}

void Server::handleNetworkConnect(http::ResponseWriter& w, http::Request& r,
                                  const admittedRequest& a) {
  handleNetworkAutoConnect(w, r, a, true);
}

void Server::handleNetworkDisconnect(http::ResponseWriter& w, http::Request& r,
                                     const admittedRequest& a) {
  handleNetworkAutoConnect(w, r, a, false);
}

std::optional<control::NetworkID> Server::decodeNetworkIDRequest(http::ResponseWriter& w,
                                                                 http::Request& r) {
  networkPeersRequest req;
  if (!decodeJSON(w, r, maxBodyBytes_, &req).ok()) {
    w.WriteHeader(400);
    return std::nullopt;
  }
  Result<control::NetworkID> id = control::ParseNetworkID(req.networkId);
  if (!id.ok()) {
    w.WriteHeader(404);
    return std::nullopt;
  }
  return *id;
}

void Server::handleNetworkAutoConnect(http::ResponseWriter& w, http::Request& r,
                                      const admittedRequest& a, bool auto_connect) {
  const control::Device* device = admittedDevice(a);
  if (device == nullptr) {
    return w.WriteHeader(500);
  }
  std::optional<control::NetworkID> network_id = decodeNetworkIDRequest(w, r);
  if (!network_id) {
    return;
  }
  Result<control::NetworkMembership> stored = [&] {
    // The device's presence refresh writes back the whole membership it read: holding its
    // shard keeps that write from undoing this one.
    presenceLockSet::guard lock(presenceLocks_.shard(device->ID));
    return store_->UpdateNetworkMembership(
        r.context(), *network_id, device->ID, [&](control::NetworkMembership& m) -> Result<bool> {
          if (m.State != control::kMembershipStateActive) {
            return control::ErrForbidden;
          }
          m.AutoConnect = auto_connect;
          m.LastSeenAt = nowUTC().Truncate(Duration::Microseconds(1));
          return true;
        });
  }();
  if (!stored.ok()) {
    return writeError(w, stored.error());
  }
  Result<control::Network> network = store_->NetworkByID(r.context(), *network_id);
  if (!network.ok()) {
    return w.WriteHeader(500);
  }
  Result<membershipResponse> m = newMembershipResponse(*network, *device, *stored);
  if (!m.ok()) {
    logOperationFailure("network_autoconnect_ticket");
    return w.WriteHeader(500);
  }
  writeJSON(w, 200, wrapJSON("membership", *m));
}

void Server::handleNetworkLeave(http::ResponseWriter& w, http::Request& r,
                                const admittedRequest& a) {
  const control::Device* device = admittedDevice(a);
  if (device == nullptr) {
    return w.WriteHeader(500);
  }
  std::optional<control::NetworkID> network_id = decodeNetworkIDRequest(w, r);
  if (!network_id) {
    return;
  }
  Status st = [&] {
    // A presence refresh in between its read and its write would bring the membership back.
    presenceLockSet::guard lock(presenceLocks_.shard(device->ID));
    return store_->DeleteNetworkMembership(r.context(), *network_id, device->ID);
  }();
  if (!st.ok()) {
    return writeError(w, st.error());
  }
  w.WriteHeader(204);
}

}  // namespace corvanlink::httpapi
