// Session, own-device and endpoint routes.

#include <unordered_set>

#include "platform/base64url.h"
#include "platform/strings.h"
#include "protocol/discoverymaterial/discoverymaterial.h"
#include "protocol/discoveryticket/discoveryticket.h"
#include "protocol/endpointattestation/endpointattestation.h"
#include "server/internal/control/errors.h"
#include "server/internal/httpapi/endpoints.h"
#include "server/internal/httpapi/error_status.h"
#include "server/internal/httpapi/server.h"

namespace corvanlink::httpapi {
namespace {

constexpr Duration kSessionClockSkew = Duration::Seconds(300);
constexpr Duration kAttestationSkew = Duration::Seconds(30);
constexpr size_t kMinSessionNonceBytes = 16;
constexpr size_t kMaxSessionNonceBytes = 64;

}  // namespace

void Server::handleCreateSession(http::ResponseWriter& w, http::Request& r,
                                 const admittedRequest& a) {
  const control::Device* device = admittedDevice(a);
  if (device == nullptr) {
    return w.WriteHeader(500);
  }
  createSessionRequest req;
  if (!decodeJSON(w, r, maxBodyBytes_, &req).ok()) {
    return w.WriteHeader(404);
  }
  Result<identity::DeviceID> id = identity::ParseDeviceID(req.deviceId);
  if (!id.ok() || *id != device->ID) {
    return w.WriteHeader(404);
  }
  Result<Time> stamp = ParseRFC3339(req.timestamp);
  if (!stamp.ok()) {
    return w.WriteHeader(404);
  }
  const Time timestamp = stamp->UTC();
  const Duration skew = nowUTC().Sub(timestamp);
  if (skew < -kSessionClockSkew || skew > kSessionClockSkew) {
    return w.WriteHeader(404);
  }
  std::optional<std::vector<uint8_t>> nonce = base64url::Decode(req.nonce);
  std::optional<std::vector<uint8_t>> signature = base64url::Decode(req.signature);
  if (!nonce || nonce->size() < kMinSessionNonceBytes || nonce->size() > kMaxSessionNonceBytes ||
      !signature || signature->size() != crypto::kEd25519SignatureSize) {
    return w.WriteHeader(404);
  }
  std::vector<uint8_t> message = control::SessionSigningMessage(device->ID, timestamp, *nonce);
  if (!crypto::Ed25519Verify(device->PublicKey, message, *signature)) {
    return w.WriteHeader(404);
  }
  if (!replayGuard_->Use(device->ID, *nonce)) {
    return w.WriteHeader(404);
  }
  Result<control::Device> refreshed = refreshDevicePresence(r.context(), *device);
  if (!refreshed.ok()) {
    if (errors::Is(refreshed.error(), control::ErrForbidden) ||
        errors::Is(refreshed.error(), control::ErrNotFound)) {
      sessions_->InvalidateDeviceSessions(device->ID);
      return w.WriteHeader(404);
    }
    return w.WriteHeader(500);
  }
  Result<control::CreatedSession> session = sessions_->Create(device->ID);
  if (!session.ok()) {
    return w.WriteHeader(500);
  }
  Result<std::string> ticket = discoveryTicket(session->Token, session->ExpiresAt);
  if (!ticket.ok()) {
    return w.WriteHeader(500);
  }
  std::string body;
  jsonObjectWriter o(body);
  o.String("accessToken", session->Token);
  o.String("expiresAt", session->ExpiresAt.UTC().FormatRFC3339Nano());
  if (!ticket->empty()) {
    o.String("discoveryTicket", *ticket);
  }
  o.End();
  writeJSON(w, 201, body);
}

Result<std::string> Server::discoveryTicket(std::string_view access_token, Time expires_at) const {
  if (crypto::IsAllZero(edgeTicketKey_)) {
    return std::string();
  }
  discoverymaterial::Material material = discoverymaterial::Derive(access_token);
  discoveryticket::Claims claims{.DiscoveryID = material.DiscoveryID,
                                 .DiscoveryKey = material.DiscoveryKey,
                                 .IssuedAt = nowUTC(),
                                 .ExpiresAt = expires_at.UTC()};
  Result<std::vector<uint8_t>> sealed = discoveryticket::Seal(edgeTicketKey_, claims);
  crypto::Wipe(claims.DiscoveryKey);
  if (!sealed.ok()) {
    return sealed.error();
  }
  return base64url::Encode(*sealed);
}

void Server::handleMe(http::ResponseWriter& w, http::Request&, const admittedRequest& a) {
  const control::Device* device = admittedDevice(a);
  if (device == nullptr) {
    return w.WriteHeader(500);
  }
  writeJSON(w, 200, wrapJSON("device", newDeviceResponse(*device)));
}

void Server::handleDeviceRename(http::ResponseWriter& w, http::Request& r,
                                const admittedRequest& a) {
  const control::Device* device = admittedDevice(a);
  if (device == nullptr) {
    return w.WriteHeader(500);
  }
  renameDeviceRequest req;
  if (!decodeJSON(w, r, maxBodyBytes_, &req).ok()) {
    return w.WriteHeader(400);
  }
  Result<std::string> name = identity::ValidateDeviceName(req.name);
  if (!name.ok()) {
    return w.WriteHeader(400);
  }
  Result<control::Device> renamed = store_->RenameDevice(r.context(), device->ID, *name);
  if (!renamed.ok()) {
    return writeError(w, renamed.error());
  }
  writeJSON(w, 200, wrapJSON("device", newDeviceResponse(*renamed)));
}

void Server::handleReplaceEndpoints(http::ResponseWriter& w, http::Request& r,
                                    const admittedRequest& a) {
  const control::Device* device = admittedDevice(a);
  const std::string* token = admittedAccessToken(a);
  if (device == nullptr || token == nullptr) {
    return w.WriteHeader(500);
  }
  replaceEndpointsRequest req;
  if (!decodeJSON(w, r, maxBodyBytes_, &req).ok() || req.endpoints.size() > kMaxReportedEndpoints) {
    return w.WriteHeader(400);
  }
  const Time now = nowUTC();
  std::vector<control::Endpoint> endpoints;
  std::unordered_set<std::string> seen;
  for (const endpointRequest& e : req.endpoints) {
    Result<netip::AddrPort> addr = parseReportedEndpoint(e.addr);
    if (!addr.ok()) {
      return w.WriteHeader(400);
    }
    std::string_view source = strings::TrimSpace(e.source);
    if (source.empty()) {
      source = control::kEndpointSourceReported;
    }
    if (source == control::kEndpointSourceObserved) {
      if (!validEndpointAttestation(*token, *addr, e.attestation)) {
        return w.WriteHeader(400);
      }
    } else if (source == control::kEndpointSourceReported) {
      if (!strings::TrimSpace(e.attestation).empty() || !unattestedEndpointAllowed(*addr)) {
        return w.WriteHeader(400);
      }
    } else {
      return w.WriteHeader(400);
    }
    std::string text = addr->String();
    if (!seen.insert(text).second) {
      continue;
    }
    endpoints.push_back({.Addr = std::move(text), .Source = std::string(source), .UpdatedAt = now});
  }
  Status st = storeEndpoints(r.context(), device->ID, endpoints);
  if (!st.ok()) {
    // The device was found at admission: a missing one now is the store's failure.
    return writeError(w, st.error(), {{control::ErrNotFound, 500}});
  }
  w.WriteHeader(204);
}

bool Server::validEndpointAttestation(std::string_view access_token,
                                      const netip::AddrPort& endpoint,
                                      std::string_view attestation) const {
  std::optional<std::vector<uint8_t>> sealed = base64url::Decode(strings::TrimSpace(attestation));
  if (!sealed || sealed->size() != endpointattestation::kSealedSize) {
    return false;
  }
  Result<endpointattestation::Claims> claims =
      endpointattestation::Open(*sealed, nowUTC(), kAttestationSkew, edgeTicketKey_);
  if (!claims.ok()) {
    return false;
  }
  if (claims->Endpoint.addr() != endpoint.addr() || claims->Endpoint.port() != endpoint.port()) {
    return false;
  }
  discoverymaterial::Material material = discoverymaterial::Derive(access_token);
  return endpointattestation::MatchesDiscoveryID(*claims, material.DiscoveryID);
}

}  // namespace corvanlink::httpapi
