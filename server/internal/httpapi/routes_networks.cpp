// Network membership routes.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base64url.h"
#include "platform/strings.h"
#include "protocol/joinsignature/joinsignature.h"
#include "server/internal/control/errors.h"
#include "server/internal/control/network_policy.h"
#include "server/internal/httpapi/error_status.h"
#include "server/internal/httpapi/objects.h"
#include "server/internal/httpapi/routes.h"

namespace corvanlink::httpapi {
namespace {

// Whether the join may go on as far as the device's signature goes: a signature that is present
// must be the device key's over this join; an absent one passes unless the server requires it.
bool deviceSignatureAccepted(const RouteDeps& deps, const JoinCaller& caller,
                             std::string_view signature_text, std::span<const uint8_t> public_key) {
  // A field holding only whitespace counts as no signature.
  std::string_view text = strings::TrimSpace(signature_text);
  if (text.empty()) {
    return !deps.requireJoinDeviceSignature;
  }
  // Only canonical base64url decodes; a malformed signature refuses the join even where signatures
  // are optional, rather than counting as absent.
  std::optional<std::vector<uint8_t>> signature = base64url::DecodeCanonical(text);
  // The signature is checked over the caller's proof nonce and timestamp and the admitted
  // network's name, under the public key the body claims.
  return signature.has_value() &&
         joinsignature::Verify(public_key, caller.proof.Nonce, caller.proof.Timestamp,
                               caller.network.Name, *signature);
}

}  // namespace

// Every refusal before enrollment is a bare 404, including an undecodable body, so the joiner
// cannot tell which check failed.
void HandleJoinNetwork(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
                       const JoinCaller& caller) {
  const control::Network& network = caller.network;
  joinNetworkRequest req;
  if (!decodeJSON(w, r, deps.maxBodyBytes, &req).ok()) {
    return w.WriteHeader(404);
  }
  Result<std::string> name = requestproof::NormalizeNetworkName(req.networkName);
  // After normalization, the body must name the very network the caller was admitted to; a
  // mismatch looks like no network.
  if (!name.ok() || *name != network.Name) {
    return w.WriteHeader(404);
  }
  Result<std::string> deviceName = identity::ValidateDeviceName(req.name);
  Result<std::vector<uint8_t>> publicKey = identity::DecodePublicKey(req.publicKey);
  if (!deviceName.ok() || !publicKey.ok()) {
    return w.WriteHeader(404);
  }
  // The device ID is derived from the public key, so the same key always enrolls under the same
  // ID.
  Result<identity::DeviceID> id = identity::DeriveDeviceID(*publicKey);
  if (!id.ok() || !deviceSignatureAccepted(deps, caller, req.deviceSignature, *publicKey)) {
    return w.WriteHeader(404);
  }
  // One microsecond-truncated time stamps the device's creation and last sighting and the
  // membership's join and last sighting.
  const Time now = deps.NowUTC().Truncate(Duration::Microseconds(1));
  control::Device device{.ID = *id,
                         .Name = *deviceName,
                         .PublicKey = *publicKey,
                         .CreatedAt = now,
                         .LastSeenAt = now,
                         .BlockedAt = std::nullopt};
  control::NetworkMembership membership{.NetworkID = network.ID,
                                        .DeviceID = *id,
                                        .Role = std::string(control::kMembershipRoleMember),
                                        .State = std::string(control::kMembershipStateActive),
                                        .AutoConnect = true,
                                        .VirtualIP = "",
                                        .JoinedAt = now,
                                        .LastSeenAt = now};
  // The lock lives only in the lambda's scope, so it covers the store call alone and is released
  // before any ticket is issued.
  Result<control::Enrollment> enrolled = [&] {
    // Ordered with the device's presence refreshes: each comes wholly before or after this.
    presenceLockSet::guard lock(deps.presence.DeviceLock(device.ID));
    return deps.store.EnrollNetworkDevice(r.context(), device, membership);
  }();
  if (!enrolled.ok()) {
    // A full or closed network looks like no network to a joining device.
    const int status = statusOf(enrolled.error(), {{control::ErrNetworkMemberLimitReached, 404},
                                                   {control::ErrForbidden, 404}});
    if (status == 500) {
      logOperationFailure(deps.logger, "network_enrollment");
    }
    return w.WriteHeader(status);
  }
  // The ticket is built from the device and membership the store returned, not from the ones built
  // locally.
  Result<membershipResponse> m =
      deps.tickets.Membership(network, enrolled->Device, enrolled->Membership);
  if (!m.ok()) {
    logOperationFailure(deps.logger, "network_join_ticket");
    return w.WriteHeader(500);
  }
  std::string body;
  jsonObjectWriter o(body);
  appendJSON(o.Key("device"), newDeviceResponse(enrolled->Device));
  appendJSON(o.Key("network"), deps.tickets.Network(network));
  appendJSON(o.Key("membership"), *m);
  o.End();
  // The body holds device, network and membership, in that key order.
  writeJSON(w, 201, body);
}

void HandleNetworks(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
                    const DeviceCaller& caller) {
  Result<std::vector<control::NetworkMembershipView>> views =
      deps.store.NetworkMembershipsByDevice(r.context(), caller.device.ID);
  if (!views.ok()) {
    // ErrNotFound from this read gives 500 here, not 404.
    return writeError(w, views.error(), {{control::ErrNotFound, 500}});
  }
  // One issue time for the whole listing.
  const Time issued_at = deps.NowUTC().Truncate(Duration::Seconds(1));
  std::string body;
  jsonObjectWriter o(body);
  std::string& list = o.Key("networks");
  list.push_back('[');
  bool first = true;
  for (const control::NetworkMembershipView& v : *views) {
    // Every ticket in the listing shares the one issue time, each with its own network's policy
    // revision; one failed ticket turns the whole listing into a 500, sent before any body has
    // been written.
    Result<membershipResponse> m =
        deps.tickets.MembershipAt(issued_at, v.Network, control::NetworkPolicyRevision(v.Network),
                                  caller.device, v.Membership);
    if (!m.ok()) {
      logOperationFailure(deps.logger, "network_membership_ticket");
      return w.WriteHeader(500);
    }
    // Commas go only between entries: two memberships give [{...},{...}], and none gives [].
    if (!first) {
      list.push_back(',');
    }
    first = false;
    jsonObjectWriter entry(list);
    appendJSON(entry.Key("network"), deps.tickets.Network(v.Network));
    appendJSON(entry.Key("membership"), *m);
    entry.End();
  }
  list.push_back(']');
  o.End();
  writeJSON(w, 200, body);
}

namespace {

// The network named by a { "networkId" } body; on failure the answer is written and nothing is
// returned.
std::optional<control::NetworkID> decodeNetworkIDRequest(const RouteDeps& deps,
                                                         http::ResponseWriter& w,
                                                         http::Request& r) {
  // An undecodable body gives 400 here, unlike the join route's 404; a network ID that does not
  // parse gives 404.
  networkPeersRequest req;
  if (!decodeJSON(w, r, deps.maxBodyBytes, &req).ok()) {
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

// Connect and disconnect share this path and differ only in the AutoConnect value written.
void setAutoConnect(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
                    const control::Device& device, bool auto_connect) {
  std::optional<control::NetworkID> network_id = decodeNetworkIDRequest(deps, w, r);
  if (!network_id) {
    return;
  }
  Result<control::NetworkMembership> stored = [&] {
    // Ordered with the device's presence refreshes: each comes wholly before or after this.
    presenceLockSet::guard lock(deps.presence.DeviceLock(device.ID));
    return deps.store.UpdateNetworkMembership(
        r.context(), *network_id, device.ID, [&](control::NetworkMembership& m) -> Result<bool> {
          // Returning ErrForbidden for a membership that is not active leaves it unchanged, and
          // writeError answers from that error.
          if (m.State != control::kMembershipStateActive) {
            return control::ErrForbidden;
          }
          m.AutoConnect = auto_connect;
          // LastSeenAt moves with the change, at the same microsecond precision as enrollment.
          m.LastSeenAt = deps.NowUTC().Truncate(Duration::Microseconds(1));
          return true;
        });
  }();
  if (!stored.ok()) {
    return writeError(w, stored.error());
  }
  // The network is read after the update, outside the lock, only to build the ticket.
  Result<control::Network> network = deps.store.NetworkByID(r.context(), *network_id);
  if (!network.ok()) {
    // Just written through: any failure to read it back is the store's.
    return w.WriteHeader(500);
  }
  Result<membershipResponse> m = deps.tickets.Membership(*network, device, *stored);
  if (!m.ok()) {
    logOperationFailure(deps.logger, "network_autoconnect_ticket");
    return w.WriteHeader(500);
  }
  // The answer holds the updated membership alone, under the key "membership".
  writeJSON(w, 200, wrapJSON("membership", *m));
}

}  // namespace

void HandleNetworkConnect(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
                          const DeviceCaller& caller) {
  setAutoConnect(deps, w, r, caller.device, true);
}

void HandleNetworkDisconnect(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
                             const DeviceCaller& caller) {
  setAutoConnect(deps, w, r, caller.device, false);
}

void HandleNetworkLeave(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
                        const DeviceCaller& caller) {
  // On failure, decodeNetworkIDRequest has already written the status.
  std::optional<control::NetworkID> network_id = decodeNetworkIDRequest(deps, w, r);
  if (!network_id) {
    return;
  }
  Status st = [&] {
    // Ordered with the device's presence refreshes: each comes wholly before or after this.
    presenceLockSet::guard lock(deps.presence.DeviceLock(caller.device.ID));
    return deps.store.DeleteNetworkMembership(r.context(), *network_id, caller.device.ID);
  }();
  if (!st.ok()) {
    return writeError(w, st.error());
  }
  // Leaving its last network deletes the device. Its sessions end with it: otherwise they would
  // come back to life when the same key joins again.
  Result<control::Device> still = deps.store.DeviceByID(r.context(), caller.device.ID);
  if (!still.ok() && errors::Is(still.error(), control::ErrNotFound)) {
    deps.sessions.InvalidateDeviceSessions(caller.device.ID);
  }
  // 204 with no body, whether or not the device survived the leave.
  w.WriteHeader(204);
}

}  // namespace corvanlink::httpapi
