// Session, own-device and endpoint routes.

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/base64url.h"
#include "platform/strings.h"
#include "server/internal/control/errors.h"
#include "server/internal/httpapi/endpoints.h"
#include "server/internal/httpapi/error_status.h"
#include "server/internal/httpapi/json_body.h"
#include "server/internal/httpapi/objects.h"
#include "server/internal/httpapi/routes.h"

namespace corvanlink::httpapi {
namespace {

// The accepted gap, either way, between the server's clock and a session proof's timestamp. The
// bound is inclusive: with the clock at 12:00:00, a proof stamped 11:55:00 gives a skew of 300 s
// and passes, while 11:54:59 gives 301 s and is refused.
constexpr Duration kSessionClockSkew = Duration::Seconds(300);
// Bounds on the decoded nonce length, both inclusive: 16 and 64 bytes pass, while 15 or 65 are
// refused.
constexpr size_t kMinSessionNonceBytes = 16;
constexpr size_t kMaxSessionNonceBytes = 64;

// The virtual ranges of every network the device belongs to, whatever its membership's state.
Result<std::vector<std::string>> memberVirtualRanges(const RouteDeps& deps, const Context& ctx,
                                                     std::string_view device_id) {
  auto views = deps.store.NetworkMembershipsByDevice(ctx, device_id);
  if (!views.ok()) {
    return views.error();
  }
  std::vector<std::string> ranges;
  ranges.reserve(views->size());
  for (const control::NetworkMembershipView& v : *views) {
    ranges.push_back(v.Network.VirtualIPv4CIDR);
  }
  return ranges;
}

}  // namespace

void HandleCreateSession(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
                         const DeviceCaller& caller) {
  control::Device device = caller.device;
  createSessionRequest req;
  // Each refusal of the proof below, from an unreadable body to a reused nonce, answers the same
  // 404, whatever check failed.
  if (!decodeJSON(w, r, deps.maxBodyBytes, &req).ok()) {
    return w.WriteHeader(404);
  }
  Result<identity::DeviceID> id = identity::ParseDeviceID(req.deviceId);
  // The proof must name the device the caller was admitted as, so a well-formed ID of another
  // device is refused like a malformed one.
  if (!id.ok() || *id != device.ID) {
    return w.WriteHeader(404);
  }
  Result<Time> stamp = ParseRFC3339(req.timestamp);
  if (!stamp.ok()) {
    return w.WriteHeader(404);
  }
  // The time is converted to UTC before the skew check and the signed message are built from it,
  // so the same instant written with any zone offset is treated alike.
  const Time timestamp = stamp->UTC();
  // The skew is positive for a timestamp in the past and negative for one in the future.
  const Duration skew = deps.NowUTC().Sub(timestamp);
  if (skew < -kSessionClockSkew || skew > kSessionClockSkew) {
    return w.WriteHeader(404);
  }
  std::optional<std::vector<uint8_t>> nonce = base64url::Decode(req.nonce);
  std::optional<std::vector<uint8_t>> signature = base64url::Decode(req.signature);
  // Lengths are checked before verification, so Ed25519Verify only ever receives a signature of
  // the exact Ed25519 size.
  if (!nonce || nonce->size() < kMinSessionNonceBytes || nonce->size() > kMaxSessionNonceBytes ||
      !signature || signature->size() != crypto::kEd25519SignatureSize) {
    return w.WriteHeader(404);
  }
  // The message covers the device ID, the timestamp and the nonce together, so a signature made
  // over a different nonce or time fails here.
  std::vector<uint8_t> message = control::SessionSigningMessage(device.ID, timestamp, *nonce);
  if (!crypto::Ed25519Verify(device.PublicKey, message, *signature)) {
    return w.WriteHeader(404);
  }
  // The nonce is spent only after the signature verifies, so a request with a bad signature never
  // uses one up. Sending the same nonce again is refused.
  if (!deps.nonces.Use(device.ID, *nonce, timestamp)) {
    return w.WriteHeader(404);
  }
  // Presence is refreshed before any session exists, and a status other than 200 from the refresh
  // is passed straight through to the caller.
  if (int status = RefreshCallerPresence(deps, r.context(), device); status != 200) {
    return w.WriteHeader(status);
  }
  Result<control::CreatedSession> session = deps.sessions.Create(device.ID);
  if (!session.ok()) {
    // Only a capacity refusal is counted on sessionsFull; every failure still answers 500.
    if (errors::Is(session.error(), control::ErrSessionCapacityReached)) {
      deps.sessionsFull.Refused();
    }
    return w.WriteHeader(500);
  }
  Result<std::string> ticket = deps.edge.DiscoveryTicket(session->Token, session->ExpiresAt);
  if (!ticket.ok()) {
    return w.WriteHeader(500);
  }
  std::string body;
  jsonObjectWriter o(body);
  o.String("accessToken", session->Token);
  o.String("expiresAt", session->ExpiresAt.UTC().FormatRFC3339Nano());
  // An empty ticket leaves the field out, so the body then holds only the token and its expiry.
  if (!ticket->empty()) {
    o.String("discoveryTicket", *ticket);
  }
  o.End();
  writeJSON(w, 201, body);
}

void HandleMe(const RouteDeps&, http::ResponseWriter& w, http::Request&,
              const DeviceCaller& caller) {
  writeJSON(w, 200, wrapJSON("device", newDeviceResponse(caller.device)));
}

void HandleDeviceRename(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
                        const DeviceCaller& caller) {
  renameDeviceRequest req;
  if (!decodeJSON(w, r, deps.maxBodyBytes, &req).ok()) {
    return w.WriteHeader(400);
  }
  Result<std::string> name = identity::ValidateDeviceName(req.name);
  if (!name.ok()) {
    return w.WriteHeader(400);
  }
  Result<control::Device> renamed = deps.store.RenameDevice(r.context(), caller.device.ID, *name);
  if (!renamed.ok()) {
    return writeError(w, renamed.error());
  }
  writeJSON(w, 200, wrapJSON("device", newDeviceResponse(*renamed)));
}

void HandleReplaceEndpoints(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
                            const DeviceCaller& caller) {
  replaceEndpointsRequest req;
  if (!decodeJSON(w, r, deps.maxBodyBytes, &req).ok() ||
      req.endpoints.size() > kMaxReportedEndpoints) {
    return w.WriteHeader(400);
  }
  const Time now = deps.NowUTC();
  std::vector<control::Endpoint> endpoints;
  // Holds the canonical text of each accepted address. When two entries format to the same text,
  // the first one's source is kept.
  std::unordered_set<std::string> seen;
  // Read only when an unattested endpoint needs it.
  std::optional<std::vector<std::string>> member_ranges;
  for (const endpointRequest& e : req.endpoints) {
    Result<netip::AddrPort> addr = parseReportedEndpoint(e.addr);
    if (!addr.ok()) {
      return w.WriteHeader(400);
    }
    // Trimming lets " reported " match, and a missing or blank source counts as reported.
    std::string_view source = strings::TrimSpace(e.source);
    if (source.empty()) {
      source = control::kEndpointSourceReported;
    }
    if (source == control::kEndpointSourceObserved) {
      // An observed endpoint must carry an edge attestation bound to the caller's access token and
      // to this exact address and port.
      if (!deps.edge.ValidEndpointAttestation(caller.accessToken, *addr, e.attestation)) {
        return w.WriteHeader(400);
      }
    } else if (source == control::kEndpointSourceReported) {
      // A reported endpoint may carry no attestation. One made only of whitespace counts as none.
      if (!strings::TrimSpace(e.attestation).empty()) {
        return w.WriteHeader(400);
      }
      if (!member_ranges) {
        Result<std::vector<std::string>> ranges =
            memberVirtualRanges(deps, r.context(), caller.device.ID);
        if (!ranges.ok()) {
          return writeError(w, ranges.error(), {{control::ErrNotFound, 500}});
        }
        member_ranges = std::move(*ranges);
      }
      // Checked against the virtual ranges of the networks the device belongs to. The ranges of
      // other networks play no part.
      if (!UnattestedEndpointAllowed(*addr, *member_ranges)) {
        return w.WriteHeader(400);
      }
    } else {
      // Any other source is refused. The comparison is case-sensitive, so "Observed" fails.
      return w.WriteHeader(400);
    }
    std::string text = addr->String();
    if (!seen.insert(text).second) {
      continue;
    }
    // Every endpoint of one request carries the same UpdatedAt.
    endpoints.push_back({.Addr = std::move(text), .Source = std::string(source), .UpdatedAt = now});
  }
  // This is reached only after every entry has passed, so a refused request stores nothing. An
  // empty request reaches it with an empty list.
  Status st = deps.presence.StoreEndpoints(r.context(), caller.device.ID, endpoints);
  if (!st.ok()) {
    // The device was found at admission: a missing one now is the store's failure.
    return writeError(w, st.error(), {{control::ErrNotFound, 500}});
  }
  w.WriteHeader(204);
}

}  // namespace corvanlink::httpapi
