#include "server/internal/httpapi/admission.h"

#include <limits>

#include "platform/crypto.h"
#include "platform/strings.h"
#include "server/internal/control/errors.h"
#include "server/internal/httpapi/remote_host.h"
#include "server/internal/httpapi/server.h"
#include "server/internal/identity/identity.h"

namespace corvanlink::httpapi {
namespace {

constexpr Duration kMaxProofClockSkew = Duration::Seconds(300);

constexpr Duration kReplayTTL = Duration::Seconds(300);
constexpr int64_t kReplayCapacity = 131072;
constexpr int64_t kReplayPerIdentity = 512;

constexpr Duration kDefaultRateLimitWindow = Duration::Seconds(60);
constexpr int64_t kDefaultIngressRateLimitMax = 12000;
constexpr int64_t kDefaultDeviceRateLimitMax = 120;
constexpr int64_t kDefaultAuthRateLimitMax = 20;
constexpr int64_t kIngressKeys = 16384;
constexpr int64_t kDeviceKeys = 65536;
constexpr int64_t kAuthKeys = 8192;
// The per-source limit has no global ceiling of its own: see unauthenticated_budget_.
constexpr int64_t kIngressGlobalLimit = std::numeric_limits<int64_t>::max();
constexpr int64_t kUnauthenticatedBudgetFloor = 250000;
constexpr std::string_view kUnauthenticatedBudgetKey = "unauthenticated";
constexpr int64_t kDeviceGlobalFloor = 250000;
constexpr int64_t kAuthGlobalFloor = 50000;

Duration orDefault(Duration d, Duration fallback) { return d <= Duration(0) ? fallback : d; }
int64_t orDefault(int64_t v, int64_t fallback) { return v <= 0 ? fallback : v; }
int64_t atLeast(int64_t v, int64_t floor) { return v > floor ? v : floor; }

// A limiter whose settings fall back to defaults when not set, and whose global limit is the
// per-key limit but at least the given floor; a failure is "create <name> rate limiter: <error>".
Result<std::unique_ptr<abuse::Limiter>> newRateLimiter(std::string_view name, Duration window,
                                                       int64_t max, int64_t default_max,
                                                       int64_t keys, int64_t global_floor,
                                                       const Clock& now) {
  const int64_t per_key = orDefault(max, default_max);
  auto limiter = abuse::NewLimiter(orDefault(window, kDefaultRateLimitWindow), per_key, keys,
                                   atLeast(per_key, global_floor), now);
  if (!limiter.ok()) {
    return WrapError("create " + std::string(name) + " rate limiter: " + limiter.error().message(),
                     limiter.error());
  }
  return limiter;
}

std::string sourceRateLimitKey(std::string_view host) {
  std::string key = "source:";
  key.append(RateLimitSource(host));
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

}  // namespace

void logOperationFailure(const log::Logger& logger, std::string_view operation) {
  logger.Error("control plane operation failed", {{"operation", operation}});
}

Result<std::unique_ptr<Admission>> Admission::New(control::Store& store,
                                                  control::SessionManager& sessions,
                                                  const Options& opts, int64_t max_body_bytes,
                                                  Clock now, const log::Logger& logger) {
  std::unique_ptr<Admission> a(new Admission(store, sessions, logger));
  a->now_ = std::move(now);
  a->maxBodyBytes_ = max_body_bytes;
  {
    // Unknown identities are checked against this key, so they cost one verification too; its
    // private half is dropped at once and can never have signed anything.
    Result<crypto::Ed25519PrivateKey> dummy = crypto::Ed25519PrivateKey::Generate();
    if (!dummy.ok()) {
      return dummy.error();
    }
    a->dummyProofPublicKey_ = dummy->PublicKey();
  }
  if (opts.MaxInFlightRequests < 0 || opts.MaxInFlightRequests > kMaxInFlightRequestsLimit) {
    return NewError("max in-flight requests must be between 1 and " +
                    std::to_string(kMaxInFlightRequestsLimit));
  }
  Result<std::unique_ptr<abuse::Gate>> gate = abuse::NewGate(
      opts.MaxInFlightRequests == 0 ? kDefaultMaxInFlightRequests : opts.MaxInFlightRequests);
  if (!gate.ok()) {
    return gate.error();
  }
  a->requestGate_ = std::move(*gate);
  a->replayGuard_ =
      control::NewReplayGuard(kReplayTTL, kReplayCapacity, kReplayPerIdentity, a->now_);

  auto ingress =
      newRateLimiter("ingress", opts.IngressRateLimitWindow, opts.IngressRateLimitMax,
                     kDefaultIngressRateLimitMax, kIngressKeys, kIngressGlobalLimit, a->now_);
  if (!ingress.ok()) {
    return ingress.error();
  }
  // One key whose limit is the whole budget, in the ingress limit's window.
  const int64_t budget = atLeast(orDefault(opts.IngressRateLimitMax, kDefaultIngressRateLimitMax),
                                 kUnauthenticatedBudgetFloor);
  auto unauthenticated = newRateLimiter("unauthenticated", opts.IngressRateLimitWindow, budget,
                                        budget, 1, budget, a->now_);
  if (!unauthenticated.ok()) {
    return unauthenticated.error();
  }
  a->unauthenticated_budget_ = std::move(*unauthenticated);
  auto device =
      newRateLimiter("device", opts.DeviceRateLimitWindow, opts.DeviceRateLimitMax,
                     kDefaultDeviceRateLimitMax, kDeviceKeys, kDeviceGlobalFloor, a->now_);
  if (!device.ok()) {
    return device.error();
  }
  auto auth = newRateLimiter("authentication", opts.AuthRateLimitWindow, opts.AuthRateLimitMax,
                             kDefaultAuthRateLimitMax, kAuthKeys, kAuthGlobalFloor, a->now_);
  if (!auth.ok()) {
    return auth.error();
  }
  a->ingressRateLimiter_ = std::move(*ingress);
  a->deviceRateLimiter_ = std::move(*device);
  a->authRateLimiter_ = std::move(*auth);
  a->trustProxyHeaders_ = opts.TrustProxyHeaders;
  a->trustedProxyCIDRs_ = opts.TrustedProxyCIDRs;
  a->client_ip_header_ =
      opts.ClientIPHeader.empty() ? std::string(kDefaultClientIPHeader) : opts.ClientIPHeader;
  return a;
}

bool Admission::spendUnauthenticatedBudget() {
  return unauthenticated_budget_->Allow(kUnauthenticatedBudgetKey);
}

std::optional<Admission::Admitted> Admission::Admit(http::Request& r) {
  std::string host = remoteHost(r);
  if (!ingressRateLimiter_->Allow(sourceRateLimitKey(host))) {
    return std::nullopt;
  }
  if (!requestEnvelopeAdmissible(r, maxBodyBytes_)) {
    spendUnauthenticatedBudget();
    return std::nullopt;
  }
  Result<requestproof::Proof> proof = requestproof::ParseAndValidate(
      r.headers().Get(requestproof::kHeaderName), maxBodyBytes_, kMaxProofClockSkew, now_().UTC());
  if (!proof.ok() || proof->BodySize != r.content_length()) {
    spendUnauthenticatedBudget();
    return std::nullopt;
  }
  if (!requestGate_->TryAcquire()) {
    return std::nullopt;
  }
  GateSlot slot(*requestGate_);
  if (proof->Kind == requestproof::kKindJoin) {
    if (std::optional<JoinCaller> c = preauthenticateJoin(r, std::move(*proof))) {
      return Admitted{std::move(*c), std::move(host), std::move(slot)};
    }
  } else if (proof->Kind == requestproof::kKindDevice) {
    if (std::optional<DeviceCaller> c = preauthenticateDevice(r, std::move(*proof))) {
      return Admitted{std::move(*c), std::move(host), std::move(slot)};
    }
  }
  return std::nullopt;
}

std::optional<JoinCaller> Admission::preauthenticateJoin(http::Request& r,
                                                         requestproof::Proof proof) {
  Result<control::Network> network = store_.NetworkByJoinProofSelector(r.context(), proof.Identity);
  if (!network.ok() && !errors::Is(network.error(), control::ErrNotFound)) {
    logOperationFailure(logger_, "join_proof_lookup");
  }
  if (!network.ok() && !spendUnauthenticatedBudget()) {
    return std::nullopt;
  }
  crypto::Bytes key = network.ok() ? crypto::Bytes(network->JoinProofPublicKey)
                                   : crypto::Bytes(dummyProofPublicKey_);
  requestproof::RequestValues v = requestValues(r, "");
  const std::string owner = "join:" + proof.Identity;
  Status verified = requestproof::VerifyJoin(
      v.Method, v.Path, v.RawQuery, v.AccessToken,
      [&](std::span<const uint8_t> nonce) {
        return replayGuard_->Use(owner, nonce, proof.Timestamp);
      },
      proof, proof.Identity, key);
  if (!network.ok()) {
    return std::nullopt;
  }
  if (!verified.ok()) {
    spendUnauthenticatedBudget();
    return std::nullopt;
  }
  return JoinCaller{.proof = std::move(proof), .network = std::move(*network)};
}

std::optional<DeviceCaller> Admission::preauthenticateDevice(http::Request& r,
                                                             requestproof::Proof proof) {
  Result<identity::DeviceID> id = identity::ParseDeviceID(proof.Identity);
  Result<control::Device> device =
      id.ok() ? store_.DeviceByID(r.context(), *id) : Result<control::Device>(control::ErrNotFound);
  if (id.ok() && !device.ok() && !errors::Is(device.error(), control::ErrNotFound)) {
    logOperationFailure(logger_, "device_proof_lookup");
  }
  const bool known = id.ok() && device.ok();
  if (!known && !spendUnauthenticatedBudget()) {
    return std::nullopt;
  }
  crypto::Bytes key =
      known ? crypto::Bytes(device->PublicKey) : crypto::Bytes(dummyProofPublicKey_);
  std::string token = bearerTokenCandidate(r.headers().Get("Authorization"));
  requestproof::RequestValues v = requestValues(r, token);
  Status verified = requestproof::VerifyDevice(
      v.Method, v.Path, v.RawQuery, v.AccessToken,
      [&](std::span<const uint8_t> nonce) {
        return id.ok() && replayGuard_->Use(*id, nonce, proof.Timestamp);
      },
      proof, key);
  if (known && !verified.ok()) {
    spendUnauthenticatedBudget();
  }
  if (!verified.ok() || !known || device->Blocked()) {
    return std::nullopt;
  }
  return DeviceCaller{
      .proof = std::move(proof), .device = std::move(*device), .accessToken = std::move(token)};
}

int Admission::Authorize(const http::Request& r, const std::string& host,
                         const JoinCaller& caller) {
  if (r.headers().Count("Authorization") != 0) {
    return 404;
  }
  // Over its limit, a join looks like any other refused one.
  std::string key = "join:" + caller.proof.Identity + " source:" + RateLimitSource(host);
  return authRateLimiter_->Allow(key) ? 200 : 404;
}

int Admission::Authorize(const DeviceRouteNeeds& needs, std::string_view route_name,
                         const http::Request& r, DeviceCaller& caller) {
  const size_t authorizations = r.headers().Count("Authorization");
  if (needs.session) {
    if (authorizations != 1) {
      return 404;
    }
    control::BearerAuthentication auth =
        sessions_.AuthenticateBearerToken(r.headers().Get("Authorization"));
    if (!auth.Live || auth.Session.DeviceID != caller.device.ID ||
        auth.Token != caller.accessToken) {
      return 404;
    }
    caller.session = std::move(auth.Session);
  } else if (authorizations != 0 || !caller.accessToken.empty()) {
    return 404;
  }
  abuse::Limiter& limiter =
      needs.limit == RouteLimit::kDevice ? *deviceRateLimiter_ : *authRateLimiter_;
  return limiter.Allow(deviceRateLimitKey(caller.device.ID, route_name)) ? 200 : 429;
}

std::string Admission::remoteHost(const http::Request& r) const {
  std::string peer = remoteHostFromAddr(r.remote_addr());
  if (trustProxyHeaders_ && !trustedProxyCIDRs_.empty() && trustedProxy(peer, trustedProxyCIDRs_)) {
    if (std::optional<std::string> forwarded =
            ForwardedClientHost(r.headers(), client_ip_header_, trustedProxyCIDRs_)) {
      return *forwarded;
    }
  }
  return peer;
}

}  // namespace corvanlink::httpapi
