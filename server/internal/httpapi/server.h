#pragma once

// The control-plane API handler: admission in front of a fixed table of ten routes.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/duration.h"
#include "platform/http/request.h"
#include "platform/log.h"
#include "platform/netip.h"
#include "platform/result.h"
#include "platform/time.h"
#include "server/internal/control/presence_writer.h"
#include "server/internal/control/session_manager.h"
#include "server/internal/control/store.h"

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
  // Capacities; zero or less takes the default, sized for 100 000 devices.
  int64_t ReplayCapacity = 0;            // nonces remembered at once; 0: 4194304
  int64_t IngressRateLimitKeys = 0;      // 0: 262144
  int64_t DeviceRateLimitKeys = 0;       // device and route pairs; 0: 1048576
  int64_t DeviceRateLimitGlobalMax = 0;  // all devices per window; 0: 6000000
  int64_t AuthRateLimitKeys = 0;         // 0: 262144
  int64_t AuthRateLimitGlobalMax = 0;    // 0: 1000000
  int64_t MaxInFlightRequests = 0;       // 0: 256; at most 4096
  bool TrustProxyHeaders = false;
  // Joins without the device key's signature are refused (404) rather than enrolled.
  bool RequireJoinDeviceSignature = false;
  std::vector<netip::Prefix> TrustedProxyCIDRs{};
  // The one header a trusted proxy writes the client address into; empty: X-Forwarded-For.
  std::string ClientIPHeader{};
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

class Admission;
class EdgeKeys;
class MembershipTickets;
class PeersListings;
class Presence;
class presenceOverlayStore;
struct RouteDeps;

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The handler of every API request; safe from many threads at once.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // A transport handler that calls ServeHTTP; the server must outlive it.
  http::Handler Handler() {
    return [this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); };
  }

  // The base64url text of the ticket-verifying public key sent in network objects.
  const std::string& TicketPublicKey() const;

 private:
  Server();
  friend Result<std::unique_ptr<Server>> NewServer(control::Store*, control::SessionManager*,
                                                   Options);

  Clock now_;
  std::optional<log::Logger> ownLogger_;
  const log::Logger* logger_ = nullptr;
  // Set when a presence writer is: the given store with the pending times laid over its reads.
  std::unique_ptr<presenceOverlayStore> presenceStore_;
  std::unique_ptr<Admission> admission_;
  std::unique_ptr<Presence> presence_;
  std::unique_ptr<MembershipTickets> tickets_;
  std::unique_ptr<PeersListings> listings_;
  std::unique_ptr<EdgeKeys> edge_;
  std::unique_ptr<RouteDeps> deps_;
};

// Builds the handler. Errors: a missing store or session manager, MaxBodyBytes or
// MaxInFlightRequests out of range, a failure of the random source, a limiter that cannot be
// built.
Result<std::unique_ptr<Server>> NewServer(control::Store* store, control::SessionManager* sessions,
                                          Options opts);

}  // namespace corvanlink::httpapi
