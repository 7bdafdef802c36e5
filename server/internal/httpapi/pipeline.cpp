// Request admission: every step a request passes before its route handler runs, cheapest first.

#include "platform/http/body.h"
#include "platform/strings.h"
#include "server/internal/control/errors.h"
#include "server/internal/httpapi/json_body.h"
#include "server/internal/httpapi/remote_host.h"
#include "server/internal/httpapi/server.h"
#include "server/internal/identity/identity.h"

namespace corvanlink::httpapi {
namespace {

constexpr Duration kMaxProofClockSkew = Duration::Seconds(300);

std::string sourceRateLimitKey(std::string_view host) {
  std::string key = "source:";
  key.append(host);
  return key;
}

std::string deviceRateLimitKey(std::string_view device_id, std::string_view route) {
  std::string key = "device:";
  key.append(device_id).append(" ").append(route);
  return key;
}

bool requestEnvelopeAdmissible(const http::Request& r, int64_t max_body_bytes) {
  const http::Headers& h = r.headers();
  for (std::string_view v : h.Values("Expect")) {
    if (!strings::TrimSpace(v).empty()) {
      return false;
    }
  }
  if (h.Has("Transfer-Encoding")) {
    return false;
  }
  if (r.content_length() < 0 || r.content_length() > max_body_bytes) {
    return false;
  }
  return h.Count(requestproof::kHeaderName) == 1 && h.Count("Authorization") <= 1;
}

// "Bearer <token>" with nothing odd in the token; anything else is no token.
std::string bearerTokenCandidate(std::string_view header) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (header.size() < kPrefix.size() || header.substr(0, kPrefix.size()) != kPrefix) {
    return "";
  }
  std::string_view token = strings::TrimSpace(header.substr(kPrefix.size()));
  if (token.empty() || token.find_first_of(" \t\r\n") != std::string_view::npos) {
    return "";
  }
  return std::string(token);
}

// The request values the proof signs, from the transport's request.
requestproof::RequestValues requestValues(const http::Request& r, std::string_view token) {
  std::string escaped = r.EscapedPath();
  return requestproof::RequestFromHTTP(
      {.Method = r.method(),
       .EscapedPath = escaped.empty() ? std::string_view(r.path()) : std::string_view(escaped),
       .RawQuery = r.raw_query()},
      token);
}

bool attachVerifiedRequestBody(http::Request& r, const requestproof::Proof& proof) {
  Result<std::string> body = http::ReadAll(r.body(), proof.BodySize);
  if (!body.ok() || !requestproof::VerifyBody(strings::Bytes(*body), proof).ok()) {
    return false;
  }
  // Handlers read exactly the bytes the proof covers.
  r.SetBody(std::make_unique<http::StringBody>(std::move(*body)));
  return true;
}

}  // namespace

void Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  const std::string host = remoteHost(r);
  if (!ingressRateLimiter_->Allow(sourceRateLimitKey(host))) {
    return writeEarlyStatus(w, r, 404);
  }
  if (!requestEnvelopeAdmissible(r, maxBodyBytes_)) {
    return writeEarlyStatus(w, r, 404);
  }
  Result<requestproof::Proof> proof = requestproof::ParseAndValidate(
      r.headers().Get(requestproof::kHeaderName), maxBodyBytes_, kMaxProofClockSkew, nowUTC());
  if (!proof.ok() || proof->BodySize != r.content_length()) {
    return writeEarlyStatus(w, r, 404);
  }
  if (!requestGate_->TryAcquire()) {
    return writeEarlyStatus(w, r, 404);
  }
  struct gateSlot {
    abuse::Gate& gate;
    ~gateSlot() { gate.Release(); }
  } slot{*requestGate_};

  admittedRequest admitted;
  if (!preauthenticateRequest(r, std::move(*proof), &admitted)) {
    return writeEarlyStatus(w, r, 404);
  }
  const route* rt = lookupRoute(r.method(), r.path());
  if (rt == nullptr) {
    return writeEarlyStatus(w, r, 404);
  }
  if (int status = authorizeRoute(*rt, r, admitted, host); status != 200) {
    return writeEarlyStatus(w, r, status);
  }

  statusRecorder rec(w);
  const Time start = now_();
  struct audit {
    Server& s;
    const http::Request& r;
    statusRecorder& rec;
    Time start;
    ~audit() { s.auditRequest(r, rec.status(), s.now_().Sub(start)); }
  } audited{*this, r, rec, start};

  if (!attachVerifiedRequestBody(r, admitted.proof)) {
    rec.WriteHeader(404);
    return;
  }
  if (admitted.proof.Kind == requestproof::kKindDevice && rt->id != 1) {
    Result<control::Device> device = refreshDevicePresence(r.context(), admitted.device);
    if (!device.ok()) {
      if (errors::Is(device.error(), control::ErrNotFound) ||
          errors::Is(device.error(), control::ErrForbidden)) {
        sessions_->InvalidateDeviceSessions(admitted.device.ID);
        rec.WriteHeader(404);
      } else {
        rec.WriteHeader(500);
      }
      return;
    }
    admitted.device = std::move(*device);
  }
  (this->*rt->handler)(rec, r, admitted);
}

bool Server::preauthenticateRequest(http::Request& r, requestproof::Proof proof,
                                    admittedRequest* out) {
  if (proof.Kind == requestproof::kKindJoin) {
    return preauthenticateJoin(r, std::move(proof), out);
  }
  if (proof.Kind == requestproof::kKindDevice) {
    return preauthenticateDevice(r, std::move(proof), out);
  }
  return false;
}

bool Server::preauthenticateJoin(http::Request& r, requestproof::Proof proof,
                                 admittedRequest* out) {
  Result<control::Network> network =
      store_->NetworkByJoinProofSelector(r.context(), proof.Identity);
  crypto::Bytes key = network.ok() ? crypto::Bytes(network->JoinProofPublicKey)
                                   : crypto::Bytes(dummyProofPublicKey_);
  requestproof::RequestValues v = requestValues(r, "");
  const std::string owner = "join:" + proof.Identity;
  Status verified = requestproof::VerifyJoin(
      v.Method, v.Path, v.RawQuery, v.AccessToken,
      [&](std::span<const uint8_t> nonce) { return replayGuard_->Use(owner, nonce); }, proof,
      proof.Identity, key);
  if (!network.ok()) {
    if (!errors::Is(network.error(), control::ErrNotFound)) {
      logOperationFailure("join_proof_lookup");
    }
    return false;
  }
  if (!verified.ok()) {
    return false;
  }
  out->proof = std::move(proof);
  out->network = std::move(*network);
  return true;
}

bool Server::preauthenticateDevice(http::Request& r, requestproof::Proof proof,
                                   admittedRequest* out) {
  Result<identity::DeviceID> id = identity::ParseDeviceID(proof.Identity);
  Result<control::Device> device = id.ok() ? store_->DeviceByID(r.context(), *id)
                                           : Result<control::Device>(control::ErrNotFound);
  crypto::Bytes key = id.ok() && device.ok() ? crypto::Bytes(device->PublicKey)
                                             : crypto::Bytes(dummyProofPublicKey_);
  std::string token = bearerTokenCandidate(r.headers().Get("Authorization"));
  requestproof::RequestValues v = requestValues(r, token);
  Status verified = requestproof::VerifyDevice(
      v.Method, v.Path, v.RawQuery, v.AccessToken,
      [&](std::span<const uint8_t> nonce) { return id.ok() && replayGuard_->Use(*id, nonce); },
      proof, key);
  if (id.ok() && !device.ok() && !errors::Is(device.error(), control::ErrNotFound)) {
    logOperationFailure("device_proof_lookup");
  }
  if (!verified.ok() || !id.ok() || !device.ok() || device->Blocked()) {
    return false;
  }
  out->proof = std::move(proof);
  out->device = std::move(*device);
  out->accessToken = std::move(token);
  return true;
}

int Server::authorizeRoute(const route& rt, http::Request& r, const admittedRequest& a,
                           const std::string& host) {
  if (rt.kind != a.proof.Kind) {
    return 404;
  }
  const size_t authorizations = r.headers().Count("Authorization");
  if (a.proof.Kind == requestproof::kKindJoin) {
    if (rt.id != 5 || authorizations != 0) {
      return 404;
    }
    std::string key = "join:" + a.proof.Identity + " source:" + host;
    return authRateLimiter_->Allow(key) ? 200 : 404;
  }
  if (rt.sessionRequired) {
    if (authorizations != 1) {
      return 404;
    }
    control::BearerAuthentication auth =
        sessions_->AuthenticateBearerToken(r.headers().Get("Authorization"));
    if (!auth.Live || auth.Session.DeviceID != a.device.ID || auth.Token != a.accessToken) {
      return 404;
    }
  } else if (authorizations != 0 || !a.accessToken.empty()) {
    return 404;
  }
  abuse::Limiter& limiter = rt.sessionRequired ? *deviceRateLimiter_ : *authRateLimiter_;
  return limiter.Allow(deviceRateLimitKey(a.device.ID, rt.name)) ? 200 : 429;
}

std::string_view Server::requestRouteClass(const http::Request& r) {
  const route* rt = lookupRoute(r.method(), r.path());
  return rt != nullptr ? std::string_view(rt->name) : std::string_view("unknown");
}

void Server::auditRequest(const http::Request& r, int status, Duration elapsed) const {
  if (status < 500) {
    return;
  }
  logger_->Error("control plane request failed", {{"method", r.method()},
                                                  {"route", requestRouteClass(r)},
                                                  {"status", status},
                                                  {"duration_ms", elapsed.count() / 1'000'000}});
}

void Server::logOperationFailure(std::string_view operation) const {
  logger_->Error("control plane operation failed", {{"operation", operation}});
}

std::string Server::remoteHost(const http::Request& r) const {
  std::string peer = remoteHostFromAddr(r.remote_addr());
  if (trustProxyHeaders_ && !trustedProxyCIDRs_.empty() &&
      httpapi::trustedProxy(peer, trustedProxyCIDRs_)) {
    if (std::optional<std::string> forwarded = trustedProxyHost(r.headers())) {
      return *forwarded;
    }
  }
  return peer;
}

bool Server::trustedProxy(std::string_view host) const {
  return httpapi::trustedProxy(host, trustedProxyCIDRs_);
}

}  // namespace corvanlink::httpapi
