#pragma once

// The route table: each route's method and path, what it asks of its caller, and its handler,
// typed to that caller. The handlers live in routes_*.cpp.

#include <cstdint>
#include <string_view>
#include <variant>

#include "platform/http/request.h"
#include "platform/log.h"
#include "platform/result.h"
#include "platform/time.h"
#include "server/internal/abuse/capacity_warning.h"
#include "server/internal/control/session_manager.h"
#include "server/internal/control/store.h"
#include "server/internal/httpapi/admission.h"
#include "server/internal/httpapi/edge_keys.h"
#include "server/internal/httpapi/membership_tickets.h"
#include "server/internal/httpapi/nonce_guard.h"
#include "server/internal/httpapi/peers_listing.h"
#include "server/internal/httpapi/presence.h"

namespace corvanlink::httpapi {

// What handlers work with; nothing here admits or limits requests.
struct RouteDeps {
  control::Store& store;
  control::SessionManager& sessions;
  NonceGuard& nonces;  // session creation's nonces
  // Told when the session manager is full.
  abuse::CapacityWarning& sessionsFull;
  Presence& presence;
  MembershipTickets& tickets;
  PeersListings& listings;  // shared by every member's peers poll
  const EdgeKeys& edge;
  const Clock& now;
  const log::Logger& logger;
  int64_t maxBodyBytes;
  bool requireJoinDeviceSignature;

  Time NowUTC() const { return now().UTC(); }
};

using DeviceHandler = void (*)(const RouteDeps&, http::ResponseWriter&, http::Request&,
                               const DeviceCaller&);
using JoinHandler = void (*)(const RouteDeps&, http::ResponseWriter&, http::Request&,
                             const JoinCaller&);

struct DeviceRoute {
  DeviceRouteNeeds needs;
  // The pipeline refreshes the caller's presence before the handler runs; a route without it
  // does so itself once the caller has proved more.
  bool refreshPresence;
  DeviceHandler handler;
};

struct JoinRoute {
  JoinHandler handler;
};

struct Route {
  std::string_view method;
  std::string_view path;
  std::string_view name;  // in the audit log
  std::variant<DeviceRoute, JoinRoute> kind;
};

// Number of device routes whose requests the given limiter counts.
int64_t CountDeviceRoutes(RouteLimit limit);

// The route with exactly this method and path, else null.
const Route* FindRoute(std::string_view method, std::string_view path);

// Refreshes the caller's presence: 200, or the status that ends the request. A device gone or
// blocked since admission has its sessions dropped and gets 404.
int RefreshCallerPresence(const RouteDeps& deps, const Context& ctx, control::Device& device);

// Session, device and endpoint routes.
void HandleCreateSession(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
                         const DeviceCaller& caller);
void HandleMe(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
              const DeviceCaller& caller);
void HandleDeviceRename(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
                        const DeviceCaller& caller);
void HandleReplaceEndpoints(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
                            const DeviceCaller& caller);

// Network membership routes.
void HandleJoinNetwork(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
                       const JoinCaller& caller);
void HandleNetworks(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
                    const DeviceCaller& caller);
void HandleNetworkConnect(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
                          const DeviceCaller& caller);
void HandleNetworkDisconnect(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
                             const DeviceCaller& caller);
void HandleNetworkLeave(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
                        const DeviceCaller& caller);

// The peers route.
void HandleNetworkPeers(const RouteDeps& deps, http::ResponseWriter& w, http::Request& r,
                        const DeviceCaller& caller);

}  // namespace corvanlink::httpapi
