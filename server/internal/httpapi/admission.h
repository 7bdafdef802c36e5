#pragma once

// Admission: the limiters, the in-flight gate, the replay guard and the sessions, and the steps a
// request passes through them before its route handler runs. What it admits is a typed caller.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http/request.h"
#include "platform/log.h"
#include "platform/netip.h"
#include "platform/result.h"
#include "platform/time.h"
#include "protocol/requestproof/requestproof.h"
#include "server/internal/abuse/capacity_warning.h"
#include "server/internal/abuse/gate.h"
#include "server/internal/abuse/limiter.h"
#include "server/internal/control/model.h"
#include "server/internal/control/session_manager.h"
#include "server/internal/control/store.h"
#include "server/internal/httpapi/nonce_guard.h"

namespace corvanlink::httpapi {

struct Options;

// A request signed by a device.
struct DeviceCaller {
  requestproof::Proof proof{};
  control::Device device{};
  // The bearer token the proof signed; empty when the request carries none.
  std::string accessToken{};
  // The session of the token, on the routes that need one.
  std::optional<control::Session> session{};
};

// A request signed with a network's join key: the join route's caller.
struct JoinCaller {
  requestproof::Proof proof{};
  control::Network network{};
};

using Caller = std::variant<DeviceCaller, JoinCaller>;

// Which limiter counts a device route's requests.
enum class RouteLimit { kDevice, kAuthentication };

// What a device route asks of its caller before it runs.
struct DeviceRouteNeeds {
  bool session;  // a live session of the device, whose token the proof signed
  RouteLimit limit;
};

// One in-flight slot, given back when it goes.
class GateSlot {
 public:
  explicit GateSlot(abuse::Gate& gate) : gate_(&gate) {}
  GateSlot(GateSlot&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  GateSlot& operator=(GateSlot&&) = delete;
  GateSlot(const GateSlot&) = delete;
  ~GateSlot() {
    if (gate_ != nullptr) {
      gate_->Release();
    }
  }

 private:
  abuse::Gate* gate_;
};

class Admission {
 public:
  // A request past its signer lookup, holding its in-flight slot.
  struct Admitted {
    Caller caller;
    std::string host;  // the remote host the limits are keyed by
    GateSlot slot;
  };

  // Errors as NewServer's: MaxInFlightRequests out of range, the random source, a limiter.
  static Result<std::unique_ptr<Admission>> New(control::Store& store,
                                                control::SessionManager& sessions,
                                                const Options& opts, int64_t max_body_bytes,
                                                Clock now, const log::Logger& logger);

  // The ingress limit, the envelope, the proof, the gate and the signer lookup, cheapest first;
  // nothing when the request is refused (an early 404).
  std::optional<Admitted> Admit(http::Request& r);

  // The route's authorisation: 200, or the early status that refuses the request (404, 429).
  // route_name keys the device's limit on the route.
  int Authorize(const DeviceRouteNeeds& needs, std::string_view route_name, const http::Request& r,
                DeviceCaller& caller);
  int Authorize(const http::Request& r, const std::string& host, const JoinCaller& caller);

  // Session creation's own nonces share the guard with the proofs'.
  NonceGuard& Nonces() { return *nonces_; }
  control::SessionManager& Sessions() { return sessions_; }
  // Told by session creation when the session manager is full.
  abuse::CapacityWarning& SessionsFull() { return capacity_warnings_->sessions; }

 private:
  Admission(control::Store& store, control::SessionManager& sessions, const log::Logger& logger)
      : store_(store), sessions_(sessions), logger_(logger) {}

  std::optional<DeviceCaller> preauthenticateDevice(http::Request& r, requestproof::Proof proof);
  std::optional<JoinCaller> preauthenticateJoin(http::Request& r, requestproof::Proof proof);
  std::string remoteHost(const http::Request& r) const;
  // Counts a request that failed a check of who sent it; false once the budget is spent.
  bool spendUnauthenticatedBudget();

  control::Store& store_;
  control::SessionManager& sessions_;
  const log::Logger& logger_;
  Clock now_;
  int64_t maxBodyBytes_ = 0;
  bool trustProxyHeaders_ = false;
  std::vector<netip::Prefix> trustedProxyCIDRs_;
  std::string client_ip_header_;
  crypto::Ed25519PublicKey dummyProofPublicKey_{};
  // One warning per capacity that can refuse a request.
  struct capacityWarnings {
    abuse::CapacityWarning in_flight;
    abuse::CapacityWarning ingress_keys;
    abuse::CapacityWarning unauthenticated;
    abuse::CapacityWarning device_keys;
    abuse::CapacityWarning device_global;
    abuse::CapacityWarning auth_keys;
    abuse::CapacityWarning auth_global;
    abuse::CapacityWarning sessions;
  };
  std::unique_ptr<capacityWarnings> capacity_warnings_;
  std::unique_ptr<NonceGuard> nonces_;
  std::unique_ptr<abuse::Limiter> ingressRateLimiter_;
  // Requests that fail the checks of who sent them (envelope, proof, unknown signer, signature,
  // nonce) spend a global budget of their own, so that a flood of them never refuses a device that
  // proves itself; the ingress limit counts every request, but per source only. Once the budget
  // of the window is spent, a request for an unknown signer is refused without the verification
  // against the dummy key: the flood then costs a store lookup each, not a signature check.
  std::unique_ptr<abuse::Limiter> unauthenticated_budget_;
  std::unique_ptr<abuse::Limiter> deviceRateLimiter_;
  std::unique_ptr<abuse::Limiter> authRateLimiter_;
  std::unique_ptr<abuse::Gate> requestGate_;
};

// Logs "control plane operation failed" with the operation's name; the error itself is not logged.
void logOperationFailure(const log::Logger& logger, std::string_view operation);

}  // namespace corvanlink::httpapi
