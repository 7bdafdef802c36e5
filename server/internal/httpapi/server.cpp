#include "server/internal/httpapi/server.h"

#include "platform/base64url.h"
#include "platform/crypto.h"

namespace corvanlink::httpapi {
namespace {

constexpr Duration kReplayTTL = Duration::Seconds(300);
constexpr int64_t kReplayCapacity = 131072;
constexpr int64_t kReplayPerIdentity = 512;

constexpr int64_t kIngressKeys = 16384;
constexpr int64_t kDeviceKeys = 65536;
constexpr int64_t kAuthKeys = 8192;
constexpr int64_t kIngressGlobalFloor = 250000;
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
  auto limiter = abuse::NewLimiter(orDefault(window, Duration::Seconds(60)), per_key, keys,
                                   atLeast(per_key, global_floor), now);
  if (!limiter.ok()) {
    return WrapError("create " + std::string(name) + " rate limiter: " + limiter.error().message(),
                     limiter.error());
  }
  return limiter;
}

Result<std::unique_ptr<abuse::Limiter>> newIngressRateLimiter(const Options& opts,
                                                              const Clock& now) {
  return newRateLimiter("ingress", opts.IngressRateLimitWindow, opts.IngressRateLimitMax, 12000,
                        kIngressKeys, kIngressGlobalFloor, now);
}

Result<std::unique_ptr<abuse::Limiter>> newDeviceRateLimiter(const Options& opts,
                                                             const Clock& now) {
  return newRateLimiter("device", opts.DeviceRateLimitWindow, opts.DeviceRateLimitMax, 120,
                        kDeviceKeys, kDeviceGlobalFloor, now);
}

Result<std::unique_ptr<abuse::Limiter>> newAuthRateLimiter(const Options& opts, const Clock& now) {
  return newRateLimiter("authentication", opts.AuthRateLimitWindow, opts.AuthRateLimitMax, 20,
                        kAuthKeys, kAuthGlobalFloor, now);
}

}  // namespace

const control::Device* admittedDevice(const admittedRequest& a) {
  return a.proof.Kind == requestproof::kKindDevice ? &a.device : nullptr;
}

const control::Network* admittedNetwork(const admittedRequest& a) {
  return a.proof.Kind == requestproof::kKindJoin ? &a.network : nullptr;
}

const std::string* admittedAccessToken(const admittedRequest& a) {
  return a.proof.Kind == requestproof::kKindDevice ? &a.accessToken : nullptr;
}

const Server::route Server::kRoutes[] = {
    {1, "POST", "/v1/sessions", "sessions.create", requestproof::kKindDevice, false,
     &Server::handleCreateSession},
    {2, "GET", "/v1/me", "devices.me", requestproof::kKindDevice, true, &Server::handleMe},
    {3, "POST", "/v1/devices/rename", "devices.rename", requestproof::kKindDevice, true,
     &Server::handleDeviceRename},
    {4, "PUT", "/v1/endpoints", "endpoints.replace", requestproof::kKindDevice, true,
     &Server::handleReplaceEndpoints},
    {5, "POST", "/v1/networks/join", "networks.join", requestproof::kKindJoin, false,
     &Server::handleJoinNetwork},
    {6, "GET", "/v1/networks", "networks.list", requestproof::kKindDevice, true,
     &Server::handleNetworks},
    {7, "POST", "/v1/networks/peers", "networks.peers", requestproof::kKindDevice, true,
     &Server::handleNetworkPeers},
    {8, "POST", "/v1/networks/connect", "networks.connect", requestproof::kKindDevice, true,
     &Server::handleNetworkConnect},
    {9, "POST", "/v1/networks/disconnect", "networks.disconnect", requestproof::kKindDevice, true,
     &Server::handleNetworkDisconnect},
    {10, "POST", "/v1/networks/leave", "networks.leave", requestproof::kKindDevice, true,
     &Server::handleNetworkLeave},
};

const Server::route* Server::lookupRoute(std::string_view method, std::string_view path) {
  for (const route& rt : kRoutes) {
    if (rt.method == method && rt.path == path) {
      return &rt;
    }
  }
  return nullptr;
}

Result<std::unique_ptr<Server>> NewServer(control::Store* store, control::SessionManager* sessions,
                                          Options opts) {
  if (store == nullptr || sessions == nullptr) {
    return NewError("control store and session manager are required");
  }
  if (opts.MaxBodyBytes < 0 || opts.MaxBodyBytes > kMaxBodyBytesLimit) {
    return NewError("max body bytes must not exceed " + std::to_string(kMaxBodyBytesLimit));
  }
  std::unique_ptr<Server> s(new Server());
  s->maxBodyBytes_ = opts.MaxBodyBytes == 0 ? kDefaultMaxBodyBytes : opts.MaxBodyBytes;
  s->now_ = opts.Now ? opts.Now : SystemClock();
  if (opts.Logger != nullptr) {
    s->logger_ = opts.Logger;
  } else {
    // Below every level: nothing is ever written.
    s->ownLogger_.emplace(-1, static_cast<log::Level>(1000));
    s->logger_ = &*s->ownLogger_;
  }
  if (opts.TicketSigningKey.size() == crypto::kEd25519PrivateKeySize) {
    s->ticketSigningKey_ = crypto::Ed25519PrivateKey::FromBytes(opts.TicketSigningKey);
  } else {
    Result<crypto::Ed25519PrivateKey> key = crypto::Ed25519PrivateKey::Generate();
    if (!key.ok()) {
      return key.error();
    }
    s->ticketSigningKey_ = *key;
  }
  crypto::Wipe(opts.TicketSigningKey);
  s->ticketKeyMac_.emplace(s->ticketSigningKey_.Raw());
  s->ticketTTL_ = orDefault(opts.TicketTTL, Duration::Seconds(600));
  s->ticketPublicKey_ = base64url::Encode(s->ticketSigningKey_.Raw().subspan(32, 32));
  {
    // Unknown identities are checked against this key, so they cost one verification too; its
    // private half is dropped at once and can never have signed anything.
    Result<crypto::Ed25519PrivateKey> dummy = crypto::Ed25519PrivateKey::Generate();
    if (!dummy.ok()) {
      return dummy.error();
    }
    s->dummyProofPublicKey_ = dummy->PublicKey();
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
  s->requestGate_ = std::move(*gate);
  s->replayGuard_ =
      control::NewReplayGuard(kReplayTTL, kReplayCapacity, kReplayPerIdentity, s->now_);

  auto ingress = newIngressRateLimiter(opts, s->now_);
  if (!ingress.ok()) {
    return ingress.error();
  }
  auto device = newDeviceRateLimiter(opts, s->now_);
  if (!device.ok()) {
    return device.error();
  }
  auto auth = newAuthRateLimiter(opts, s->now_);
  if (!auth.ok()) {
    return auth.error();
  }
  s->ingressRateLimiter_ = std::move(*ingress);
  s->deviceRateLimiter_ = std::move(*device);
  s->authRateLimiter_ = std::move(*auth);

  s->trustProxyHeaders_ = opts.TrustProxyHeaders;
  s->trustedProxyCIDRs_ = opts.TrustedProxyCIDRs;
  s->store_ = store;
  s->sessions_ = sessions;
  if (opts.Presence != nullptr) {
    s->presence_ = opts.Presence;
    s->presenceStore_ = std::make_unique<presenceOverlayStore>(store, opts.Presence);
    s->store_ = s->presenceStore_.get();
  }
  s->edgeTicketKey_ = opts.EdgeTicketKey;
  crypto::Wipe(opts.EdgeTicketKey);
  return s;
}

}  // namespace corvanlink::httpapi
