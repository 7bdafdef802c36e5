/*
 * Admits HTTP requests to the control plane in stages, cheapest first, then authorises each route.
 * New builds the limiters, the in-flight gate, the nonce guard and the capacity warnings from
 * Options, using defaults for unset values. Admit keys the ingress limiter by remote host, checks
 * the envelope and the proof header, takes a gate slot and looks up the signer, and returns a
 * typed caller. Authorize then checks the Authorization header and a per-route rate limit.
 * Requests that fail a check of who sent them spend one shared unauthenticated budget, and unknown
 * signers are verified against a throwaway key.
 */
#include "server/internal/httpapi/admission.h"

#include <algorithm>
#include <limits>

#include "platform/crypto.h"
#include "platform/strings.h"
#include "server/internal/control/api_defaults.h"
#include "server/internal/control/errors.h"
#include "server/internal/httpapi/remote_host.h"
#include "server/internal/httpapi/routes.h"
#include "server/internal/httpapi/server.h"
#include "server/internal/identity/identity.h"

namespace corvanlink::httpapi {
namespace {

// The clock skew ParseAndValidate allows for a proof's timestamp.
constexpr Duration kMaxProofClockSkew = Duration::Seconds(300);

// Used by every limiter whose configured window is zero or negative.
constexpr Duration kDefaultRateLimitWindow = Duration::Seconds(60);
// Per-window defaults per key: 12000 per source for ingress, 120 per device and route, and 20 per
// key for authentication.
constexpr int64_t kDefaultIngressRateLimitMax = 12000;
constexpr int64_t kDefaultDeviceRateLimitMax = 120;
constexpr int64_t kDefaultAuthRateLimitMax = 20;
// The per-source limit has no global ceiling of its own: see unauthenticated_budget_.
constexpr int64_t kIngressGlobalLimit = std::numeric_limits<int64_t>::max();
// The budget is the ingress per-source limit or this floor, whichever is larger.
constexpr int64_t kUnauthenticatedBudgetFloor = 250000;
// The budget limiter has a single key, so every failing request draws on the same count.
constexpr std::string_view kUnauthenticatedBudgetKey = "unauthenticated";
// A nonce is kept until its proof's stamp is a TTL old, and a stamp may run ahead of the clock by
// the skew: so a nonce may be remembered this long after its request.
constexpr Duration kNonceLifetime = kReplayTTL + kMaxProofClockSkew;

// Zero and negative both count as unset: orDefault(0, 60) and orDefault(-5, 60) give 60, while
// orDefault(30, 60) gives 30.
Duration orDefault(Duration d, Duration fallback) { return d <= Duration(0) ? fallback : d; }
int64_t orDefault(int64_t v, int64_t fallback) { return v <= 0 ? fallback : v; }
// atLeast(20, 120) is 120, so a global limit set below its per-key limit is raised to it.
int64_t atLeast(int64_t v, int64_t floor) { return v > floor ? v : floor; }
// Clamps at the int64 maximum instead of overflowing, for nonnegative operands; a zero b skips the
// division and gives 0.
int64_t saturatingMul(int64_t a, int64_t b) {
  return b != 0 && a > std::numeric_limits<int64_t>::max() / b ? std::numeric_limits<int64_t>::max()
                                                               : a * b;
}
// Clamps sums the same way, so per_device in New cannot wrap when a long lifetime meets a large
// per-window limit.
int64_t saturatingAdd(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

// Most requests one key of a limiter can have admitted within any stretch of time of the given
// length: its fixed windows start at least a window apart, so the stretch meets at most
// ceil(length / window) + 1 of them.
int64_t mostAdmittedWithin(Duration length, Duration window, int64_t per_window) {
  // Ceiling division plus one: a 90 s length with a 60 s window gives (90 + 59) / 60 + 1 = 3
  // windows, and a 60 s length gives 2.
  const int64_t windows = (length.count() + window.count() - 1) / window.count() + 1;
  return saturatingMul(windows, per_window);
}

// A limiter whose window falls back to the default when not set, and whose global limit is at
// least the per-key limit; a failure is "create <name> rate limiter: <error>".
Result<std::unique_ptr<abuse::Limiter>> newRateLimiter(std::string_view name, Duration window,
                                                       int64_t per_key, int64_t keys,
                                                       int64_t global, const Clock& now) {
  auto limiter = abuse::NewLimiter(orDefault(window, kDefaultRateLimitWindow), per_key, keys,
                                   atLeast(global, per_key), now);
  if (!limiter.ok()) {
    return WrapError("create " + std::string(name) + " rate limiter: " + limiter.error().message(),
                     limiter.error());
  }
  return limiter;
}

// RateLimitSource decides how hosts are grouped into one source key.
std::string sourceRateLimitKey(std::string_view host) {
  std::string key = "source:";
  key.append(RateLimitSource(host));
  return key;
}

// The device ID and route name are joined by a space, so each device has its own count per route.
// In the authentication limiter these keys sit beside join keys, which start with "join:" instead.
std::string deviceRateLimitKey(std::string_view device_id, std::string_view route) {
  std::string key = "device:";
  key.append(device_id).append(" ").append(route);
  return key;
}

// The declared length must be within 0..max_body_bytes because the proof's signed body size is
// compared with it afterwards.
bool requestEnvelopeAdmissible(const http::Request& r, int64_t max_body_bytes) {
  const http::Headers& h = r.headers();
  // A blank Expect value is tolerated; any other value refuses.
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
  // There must be exactly one proof header, so there is no choice of which one to validate. Zero
  // or one Authorization header is allowed, and the route decides later which it needs.
  return h.Count(requestproof::kHeaderName) == 1 && h.Count("Authorization") <= 1;
}

// "Bearer <token>" with nothing odd in the token; anything else is no token.
std::string bearerTokenCandidate(std::string_view header) {
  // The match is case-sensitive: "bearer abc" gives no token, while "Bearer  abc " gives "abc"
  // after trimming.
  constexpr std::string_view kPrefix = "Bearer ";
  if (header.size() < kPrefix.size() || header.substr(0, kPrefix.size()) != kPrefix) {
    return "";
  }
  std::string_view token = strings::TrimSpace(header.substr(kPrefix.size()));
  // Whitespace inside the token, as in "Bearer a b", makes it no token rather than its first word.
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

  const Duration ingress_window = orDefault(opts.IngressRateLimitWindow, kDefaultRateLimitWindow);
  const int64_t ingress_max = orDefault(opts.IngressRateLimitMax, kDefaultIngressRateLimitMax);
  const int64_t ingress_keys = orDefault(opts.IngressRateLimitKeys, control::kDefaultIngressKeys);
  const Duration device_window = orDefault(opts.DeviceRateLimitWindow, kDefaultRateLimitWindow);
  const int64_t device_max = orDefault(opts.DeviceRateLimitMax, kDefaultDeviceRateLimitMax);
  const int64_t device_keys = orDefault(opts.DeviceRateLimitKeys, control::kDefaultDeviceKeys);
  const int64_t device_global = atLeast(
      orDefault(opts.DeviceRateLimitGlobalMax, control::kDefaultDeviceGlobalMax), device_max);
  const Duration auth_window = orDefault(opts.AuthRateLimitWindow, kDefaultRateLimitWindow);
  const int64_t auth_max = orDefault(opts.AuthRateLimitMax, kDefaultAuthRateLimitMax);
  const int64_t auth_keys = orDefault(opts.AuthRateLimitKeys, control::kDefaultAuthKeys);
  const int64_t auth_global =
      atLeast(orDefault(opts.AuthRateLimitGlobalMax, control::kDefaultAuthGlobalMax), auth_max);
  // One key whose limit is the whole budget, in the ingress limit's window.
  const int64_t budget = atLeast(ingress_max, kUnauthenticatedBudgetFloor);

  const int64_t replay_capacity = orDefault(opts.ReplayCapacity, control::kDefaultReplayCapacity);
  // A device inside its rate limits must never meet the per-device nonce limit, so the limit is
  // what those rate limits let a device spend while its nonces are remembered: every route the
  // device limiter counts, plus session openings, which spend two nonces each (the proof's and
  // the session request's). Beyond its rate limits a device gets 429 until its nonces fill this
  // too; then, as before, 404.
  const int64_t per_device = std::min(
      replay_capacity,
      saturatingAdd(saturatingMul(CountDeviceRoutes(RouteLimit::kDevice),
                                  mostAdmittedWithin(kNonceLifetime, device_window, device_max)),
                    saturatingMul(2 * CountDeviceRoutes(RouteLimit::kAuthentication),
                                  mostAdmittedWithin(kNonceLifetime, auth_window, auth_max))));
  // replay_capacity is the guard's total size, and per_device is the cap computed above for one
  // owner.
  a->nonces_ = std::make_unique<NonceGuard>(replay_capacity, per_device, a->now_, logger);
  // Each warning is sized from the capacity that can refuse a request. The limiters report to it
  // through AllowWatched, and the gate through Refused.
  a->capacity_warnings_.reset(new capacityWarnings{
      .in_flight = {"in_flight_requests", a->requestGate_->Capacity(), logger, a->now_},
      .ingress_keys = {"ingress_rate_limit_keys", ingress_keys, logger, a->now_},
      .unauthenticated = {"unauthenticated_budget", budget, logger, a->now_},
      .device_keys = {"device_rate_limit_keys", device_keys, logger, a->now_},
      .device_global = {"device_rate_limit_global", device_global, logger, a->now_},
      .auth_keys = {"auth_rate_limit_keys", auth_keys, logger, a->now_},
      .auth_global = {"auth_rate_limit_global", auth_global, logger, a->now_},
      .sessions = {"session_capacity", sessions.Capacity(), logger, a->now_},
  });

  auto ingress = newRateLimiter("ingress", ingress_window, ingress_max, ingress_keys,
                                kIngressGlobalLimit, a->now_);
  if (!ingress.ok()) {
    return ingress.error();
  }
  auto unauthenticated =
      newRateLimiter("unauthenticated", ingress_window, budget, 1, budget, a->now_);
  if (!unauthenticated.ok()) {
    return unauthenticated.error();
  }
  a->unauthenticated_budget_ = std::move(*unauthenticated);
  auto device =
      newRateLimiter("device", device_window, device_max, device_keys, device_global, a->now_);
  if (!device.ok()) {
    return device.error();
  }
  auto auth =
      newRateLimiter("authentication", auth_window, auth_max, auth_keys, auth_global, a->now_);
  if (!auth.ok()) {
    return auth.error();
  }
  a->ingressRateLimiter_ = std::move(*ingress);
  a->deviceRateLimiter_ = std::move(*device);
  a->authRateLimiter_ = std::move(*auth);
  a->trustProxyHeaders_ = opts.TrustProxyHeaders;
  a->trustedProxyCIDRs_ = opts.TrustedProxyCIDRs;
  // An empty header name falls back to the control plane default.
  a->client_ip_header_ = opts.ClientIPHeader.empty() ? std::string(control::kDefaultClientIPHeader)
                                                     : opts.ClientIPHeader;
  return a;
}

// No keys warning is passed, since the budget has one key; the global warning hears when the
// budget is spent.
bool Admission::spendUnauthenticatedBudget() {
  return abuse::AllowWatched(*unauthenticated_budget_, kUnauthenticatedBudgetKey, nullptr,
                             &capacity_warnings_->unauthenticated);
}

std::optional<Admission::Admitted> Admission::Admit(http::Request& r) {
  // The host is resolved once and kept in Admitted, where Authorize builds the join limit key from
  // it.
  std::string host = remoteHost(r);
  // Every request counts against its source whatever happens later. A refusal here spends no
  // unauthenticated budget.
  if (!abuse::AllowWatched(*ingressRateLimiter_, sourceRateLimitKey(host),
                           &capacity_warnings_->ingress_keys, nullptr)) {
    return std::nullopt;
  }
  // From here until the gate, failures are checks of who sent the request, so each spends the
  // budget.
  if (!requestEnvelopeAdmissible(r, maxBodyBytes_)) {
    spendUnauthenticatedBudget();
    return std::nullopt;
  }
  // After validation, the signed body size must equal the declared content length.
  Result<requestproof::Proof> proof = requestproof::ParseAndValidate(
      r.headers().Get(requestproof::kHeaderName), maxBodyBytes_, kMaxProofClockSkew, now_().UTC());
  if (!proof.ok() || proof->BodySize != r.content_length()) {
    spendUnauthenticatedBudget();
    return std::nullopt;
  }
  // The gate is taken only after the cheap checks, so malformed requests never hold in-flight
  // slots. A full gate is reported to its warning and spends no budget.
  if (!requestGate_->TryAcquire()) {
    capacity_warnings_->in_flight.Refused();
    return std::nullopt;
  }
  // The slot is built only after TryAcquire succeeds. On success it moves into Admitted; on any
  // refusal below, this local releases it on return.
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
  // An unknown proof kind or a failed preauthentication refuses here, and the slot is released.
  return std::nullopt;
}

std::optional<JoinCaller> Admission::preauthenticateJoin(http::Request& r,
                                                         requestproof::Proof proof) {
  // Any lookup failure, not only not-found, is treated below as an unknown network.
  Result<control::Network> network = store_.NetworkByJoinProofSelector(r.context(), proof.Identity);
  if (!network.ok() && !errors::Is(network.error(), control::ErrNotFound)) {
    logOperationFailure(logger_, "join_proof_lookup");
  }
  // An unknown network spends the budget once. Once the budget is spent, the request is refused
  // before any signature check.
  if (!network.ok() && !spendUnauthenticatedBudget()) {
    return std::nullopt;
  }
  // With no network, the dummy key still gets a full verification, so an unknown identity costs
  // one signature check like a known one.
  crypto::Bytes key = network.ok() ? crypto::Bytes(network->JoinProofPublicKey)
                                   : crypto::Bytes(dummyProofPublicKey_);
  // Join proofs sign no access token.
  requestproof::RequestValues v = requestValues(r, "");
  // Join nonces are tracked under "join:" plus the identity, apart from device IDs.
  const std::string owner = "join:" + proof.Identity;
  Status verified = requestproof::VerifyJoin(
      v.Method, v.Path, v.RawQuery, v.AccessToken,
      [&](std::span<const uint8_t> nonce) { return nonces_->Use(owner, nonce, proof.Timestamp); },
      proof, proof.Identity, key);
  // Checked only after verifying, so an unknown network is not refused sooner than a bad
  // signature. Its budget was already spent above, so it is not spent again.
  if (!network.ok()) {
    return std::nullopt;
  }
  // A known network with a failed verification spends the budget.
  if (!verified.ok()) {
    spendUnauthenticatedBudget();
    return std::nullopt;
  }
  return JoinCaller{.proof = std::move(proof), .network = std::move(*network)};
}

std::optional<DeviceCaller> Admission::preauthenticateDevice(http::Request& r,
                                                             requestproof::Proof proof) {
  // An identity that does not parse as a device ID skips the store and is treated as not found.
  Result<identity::DeviceID> id = identity::ParseDeviceID(proof.Identity);
  Result<control::Device> device =
      id.ok() ? store_.DeviceByID(r.context(), *id) : Result<control::Device>(control::ErrNotFound);
  if (id.ok() && !device.ok() && !errors::Is(device.error(), control::ErrNotFound)) {
    logOperationFailure(logger_, "device_proof_lookup");
  }
  // Known means parsed and found. Unknown devices spend the budget once, and once it is spent they
  // are refused unverified.
  const bool known = id.ok() && device.ok();
  if (!known && !spendUnauthenticatedBudget()) {
    return std::nullopt;
  }
  crypto::Bytes key =
      known ? crypto::Bytes(device->PublicKey) : crypto::Bytes(dummyProofPublicKey_);
  // The token is taken even on routes that need none; Authorize refuses it there.
  std::string token = bearerTokenCandidate(r.headers().Get("Authorization"));
  requestproof::RequestValues v = requestValues(r, token);
  Status verified = requestproof::VerifyDevice(
      v.Method, v.Path, v.RawQuery, v.AccessToken,
      [&](std::span<const uint8_t> nonce) {
        // Without a parsed ID, the nonce check fails and the guard is never called.
        return id.ok() && nonces_->Use(*id, nonce, proof.Timestamp);
      },
      proof, key);
  // Only known devices spend here, because unknown ones already spent before verifying.
  if (known && !verified.ok()) {
    spendUnauthenticatedBudget();
  }
  // A blocked device is refused after verification without spending the budget.
  if (!verified.ok() || !known || device->Blocked()) {
    return std::nullopt;
  }
  return DeviceCaller{
      .proof = std::move(proof), .device = std::move(*device), .accessToken = std::move(token)};
}

int Admission::Authorize(const http::Request& r, const std::string& host,
                         const JoinCaller& caller) {
  // Any Authorization header refuses a join.
  if (r.headers().Count("Authorization") != 0) {
    return 404;
  }
  // Over its limit, a join looks like any other refused one.
  std::string key = "join:" + caller.proof.Identity + " source:" + RateLimitSource(host);
  // Counted per join identity and source together in the authentication limiter. Over the limit,
  // the join is refused with 404, not 429.
  return abuse::AllowWatched(*authRateLimiter_, key, &capacity_warnings_->auth_keys,
                             &capacity_warnings_->auth_global)
             ? 200
             : 404;
}

int Admission::Authorize(const DeviceRouteNeeds& needs, std::string_view route_name,
                         const http::Request& r, DeviceCaller& caller) {
  // Headers are counted rather than read, so duplicate headers refuse on both kinds of route.
  const size_t authorizations = r.headers().Count("Authorization");
  if (needs.session) {
    // The single header's token must be live, belong to this device, and equal the token the proof
    // signed.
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
    // Routes without a session refuse any Authorization header and any token the proof signed.
    return 404;
  }
  // Keyed per device and route; needs.limit chooses which limiter counts it.
  const std::string key = deviceRateLimitKey(caller.device.ID, route_name);
  const bool allowed =
      needs.limit == RouteLimit::kDevice
          ? abuse::AllowWatched(*deviceRateLimiter_, key, &capacity_warnings_->device_keys,
                                &capacity_warnings_->device_global)
          : abuse::AllowWatched(*authRateLimiter_, key, &capacity_warnings_->auth_keys,
                                &capacity_warnings_->auth_global);
  // Over its limit, a device gets 429, unlike a join, which sees 404.
  return allowed ? 200 : 429;
}

std::string Admission::remoteHost(const http::Request& r) const {
  // Forwarded headers are used only when trust is on, a proxy range is set and the peer lies
  // inside it.
  std::string peer = remoteHostFromAddr(r.remote_addr());
  if (trustProxyHeaders_ && !trustedProxyCIDRs_.empty() && trustedProxy(peer, trustedProxyCIDRs_)) {
    if (std::optional<std::string> forwarded =
            ForwardedClientHost(r.headers(), client_ip_header_, trustedProxyCIDRs_)) {
      return *forwarded;
    }
  }
  // The peer is also used when a trusted proxy sent no usable client header.
  return peer;
}

}  // namespace corvanlink::httpapi
