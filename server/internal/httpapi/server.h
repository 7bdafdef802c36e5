#pragma once

// The control-plane API handler: one admission pipeline in front of a fixed table of ten routes.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/duration.h"
#include "platform/http/request.h"
#include "platform/log.h"
#include "platform/netip.h"
#include "platform/result.h"
#include "platform/time.h"
#include "protocol/requestproof/requestproof.h"
#include "server/internal/abuse/gate.h"
#include "server/internal/abuse/limiter.h"
#include "server/internal/control/model.h"
#include "server/internal/control/presence_writer.h"
#include "server/internal/control/replay_guard.h"
#include "server/internal/control/session_manager.h"
#include "server/internal/control/store.h"
#include "server/internal/httpapi/presence.h"
#include "server/internal/httpapi/presence_overlay.h"
#include "server/internal/httpapi/ticket_cache.h"

namespace corvanlink::httpapi {

inline constexpr int64_t kDefaultMaxBodyBytes = 65536;
inline constexpr int64_t kMaxBodyBytesLimit = 1048576;
inline constexpr int64_t kDefaultMaxInFlightRequests = 256;
inline constexpr int64_t kMaxInFlightRequestsLimit = 4096;

struct Options {
  int64_t MaxBodyBytes = 0;  // 0: 65536; at most 1048576
  Duration IngressRateLimitWindow{};
  int64_t IngressRateLimitMax = 0;
  Duration DeviceRateLimitWindow{};
  int64_t DeviceRateLimitMax = 0;
  Duration AuthRateLimitWindow{};
  int64_t AuthRateLimitMax = 0;
  int64_t MaxInFlightRequests = 0;  // 0: 256; at most 4096
  bool TrustProxyHeaders = false;
  std::vector<netip::Prefix> TrustedProxyCIDRs{};
  // The 64-byte Ed25519 private key for membership tickets; any other length: a fresh key pair.
  std::vector<uint8_t> TicketSigningKey{};
  Duration TicketTTL{};  // zero or less: 600 s
  // All zero: sessions carry no discovery ticket and no endpoint attestation is accepted.
  std::array<uint8_t, 32> EdgeTicketKey{};
  Clock Now{};  // empty: the system clock
  // Not owned; must outlive the server. Null: records are dropped.
  const log::Logger* Logger = nullptr;
  // Not owned; must outlive the server. Due presence times go to it and reach the store with its
  // next flush; the handler's reads show them at once. Null: each is written as it comes due.
  control::PresenceWriter* Presence = nullptr;
};

// The result of admission, handed to the route handler.
struct admittedRequest {
  requestproof::Proof proof{};
  control::Device device{};    // device proofs
  control::Network network{};  // join proofs
  std::string accessToken{};   // device proofs: the bearer token the proof signed, maybe empty
};

// The admitted device for a device proof, else null.
const control::Device* admittedDevice(const admittedRequest& a);
// The admitted network for a join proof, else null.
const control::Network* admittedNetwork(const admittedRequest& a);
// The access token for a device proof, else null.
const std::string* admittedAccessToken(const admittedRequest& a);

struct membershipResponse;
struct deviceResponse;
struct networkResponse;

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The handler of every API request; safe from many threads at once.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // A transport handler that calls ServeHTTP; the server must outlive it.
  http::Handler Handler() {
    return [this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); };
  }

  // The base64url text of the ticket-verifying public key sent in network objects.
  const std::string& TicketPublicKey() const { return ticketPublicKey_; }

 private:
  struct route;
  using routeHandler = void (Server::*)(http::ResponseWriter&, http::Request&,
                                        const admittedRequest&);
  struct route {
    uint8_t id;
    std::string_view method;
    std::string_view path;
    std::string_view name;
    std::string_view kind;
    bool sessionRequired;
    routeHandler handler;
  };
  static const route kRoutes[];
  static const route* lookupRoute(std::string_view method, std::string_view path);
  // The route's name for logs: "unknown" when no route has the request's method and path.
  static std::string_view requestRouteClass(const http::Request& r);

  Server() = default;
  friend Result<std::unique_ptr<Server>> NewServer(control::Store*, control::SessionManager*,
                                                   Options);

  // Admission.
  bool preauthenticateRequest(http::Request& r, requestproof::Proof proof, admittedRequest* out);
  bool preauthenticateJoin(http::Request& r, requestproof::Proof proof, admittedRequest* out);
  bool preauthenticateDevice(http::Request& r, requestproof::Proof proof, admittedRequest* out);
  int authorizeRoute(const route& rt, http::Request& r, const admittedRequest& a,
                     const std::string& host);
  void auditRequest(const http::Request& r, int status, Duration elapsed) const;
  void logOperationFailure(std::string_view operation) const;
  std::string remoteHost(const http::Request& r) const;
  bool trustedProxy(std::string_view host) const;

  // Presence.
  Result<control::Device> refreshDevicePresence(const Context& ctx, const control::Device& d);
  Result<control::NetworkMembership> refreshMembershipPresence(const Context& ctx,
                                                               const control::NetworkMembership& m);

  // Stores the device's reported endpoints: a list that repeats the stored one exactly only
  // refreshes its times, which are batched like the other presence times when a writer is set.
  Status storeEndpoints(const Context& ctx, std::string_view device_id,
                        const std::vector<control::Endpoint>& endpoints);

  // Session, device and endpoint routes.
  void handleCreateSession(http::ResponseWriter& w, http::Request& r, const admittedRequest& a);
  void handleMe(http::ResponseWriter& w, http::Request& r, const admittedRequest& a);
  void handleDeviceRename(http::ResponseWriter& w, http::Request& r, const admittedRequest& a);
  void handleReplaceEndpoints(http::ResponseWriter& w, http::Request& r, const admittedRequest& a);
  Result<std::string> discoveryTicket(std::string_view access_token, Time expires_at) const;
  bool validEndpointAttestation(std::string_view access_token, const netip::AddrPort& endpoint,
                                std::string_view attestation) const;

  // Network membership routes.
  void handleJoinNetwork(http::ResponseWriter& w, http::Request& r, const admittedRequest& a);
  void handleNetworks(http::ResponseWriter& w, http::Request& r, const admittedRequest& a);
  void handleNetworkConnect(http::ResponseWriter& w, http::Request& r, const admittedRequest& a);
  void handleNetworkDisconnect(http::ResponseWriter& w, http::Request& r, const admittedRequest& a);
  void handleNetworkAutoConnect(http::ResponseWriter& w, http::Request& r, const admittedRequest& a,
                                bool auto_connect);
  void handleNetworkLeave(http::ResponseWriter& w, http::Request& r, const admittedRequest& a);
  std::optional<control::NetworkID> decodeNetworkIDRequest(http::ResponseWriter& w,
                                                           http::Request& r);
  networkResponse newNetworkResponse(const control::Network& n) const;
  // policy_revision is the network's (control::NetworkPolicyRevision), worked out once by callers
  // that issue many tickets for one network.
  Result<membershipResponse> newMembershipResponseAt(Time issued_at, const control::Network& n,
                                                     std::string_view policy_revision,
                                                     const control::Device& d,
                                                     const control::NetworkMembership& m);
  Result<membershipResponse> newMembershipResponse(const control::Network& n,
                                                   const control::Device& d,
                                                   const control::NetworkMembership& m);

  // Network peers route.
  void handleNetworkPeers(http::ResponseWriter& w, http::Request& r, const admittedRequest& a);
  Result<std::string> persistedNetworkPeersRevision(const Context& ctx, std::string_view device_id,
                                                    const control::Network& n) const;

  Time nowUTC() const { return now_().UTC(); }

  control::Store* store_ = nullptr;
  control::SessionManager* sessions_ = nullptr;
  control::PresenceWriter* presence_ = nullptr;  // null: presence written at once
  // store_ when presence_ is set: the given store with the pending times laid over its reads.
  std::unique_ptr<presenceOverlayStore> presenceStore_;
  std::unique_ptr<control::ReplayGuard> replayGuard_;
  std::unique_ptr<abuse::Limiter> ingressRateLimiter_;
  std::unique_ptr<abuse::Limiter> deviceRateLimiter_;
  std::unique_ptr<abuse::Limiter> authRateLimiter_;
  std::unique_ptr<abuse::Gate> requestGate_;
  std::optional<log::Logger> ownLogger_;
  const log::Logger* logger_ = nullptr;
  bool trustProxyHeaders_ = false;
  std::vector<netip::Prefix> trustedProxyCIDRs_;
  Clock now_;
  int64_t maxBodyBytes_ = 0;
  crypto::Ed25519PrivateKey ticketSigningKey_;
  // The ticket-signing key as an HMAC key, set once: entity tags and handshake keys start from
  // copies of it.
  std::optional<crypto::HmacSha256> ticketKeyMac_;
  std::string ticketPublicKey_;
  Duration ticketTTL_;
  std::array<uint8_t, 32> edgeTicketKey_{};
  crypto::Ed25519PublicKey dummyProofPublicKey_{};
  presenceLockSet presenceLocks_;
  membershipTicketCache membershipTickets_;
};

// Builds the handler. Errors: a missing store or session manager, MaxBodyBytes or
// MaxInFlightRequests out of range, a failure of the random source, a limiter that cannot be
// built.
Result<std::unique_ptr<Server>> NewServer(control::Store* store, control::SessionManager* sessions,
                                          Options opts);

}  // namespace corvanlink::httpapi
