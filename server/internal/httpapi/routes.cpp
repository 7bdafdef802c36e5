/*
 * Holds the fixed route table, the lookups over it, and the presence refresh the pipeline runs for
 * a device caller. FindRoute and CountDeviceRoutes both scan kRoutes in order. The refresh goes
 * through deps.presence and, when the device has gone or been refused, drops its sessions through
 * deps.sessions.
 */
#include "server/internal/httpapi/routes.h"

#include "server/internal/control/errors.h"

namespace corvanlink::httpapi {
namespace {

// A device route that needs a live session, counted by the device limiter.
constexpr DeviceRoute sessionRoute(DeviceHandler handler) {
  // Every route built here asks for a live session, is counted by the device limiter, and has its
  // presence refreshed before its handler runs.
  return DeviceRoute{.needs = {.session = true, .limit = RouteLimit::kDevice},
                     .refreshPresence = true,
                     .handler = handler};
}

// Matching is exact on method and path and FindRoute returns the first match, so a new entry must
// not repeat an existing pair.
constexpr Route kRoutes[] = {
    // Opening a session is authentication: no session yet, the authentication limiter, and the
    // presence refresh only after the session request's own signature.
    {"POST", "/v1/sessions", "sessions.create",
     DeviceRoute{.needs = {.session = false, .limit = RouteLimit::kAuthentication},
                 .refreshPresence = false,
                 .handler = HandleCreateSession}},
    {"GET", "/v1/me", "devices.me", sessionRoute(HandleMe)},
    {"POST", "/v1/devices/rename", "devices.rename", sessionRoute(HandleDeviceRename)},
    {"PUT", "/v1/endpoints", "endpoints.replace", sessionRoute(HandleReplaceEndpoints)},
    {"POST", "/v1/networks/join", "networks.join", JoinRoute{.handler = HandleJoinNetwork}},
    {"GET", "/v1/networks", "networks.list", sessionRoute(HandleNetworks)},
    {"POST", "/v1/networks/peers", "networks.peers", sessionRoute(HandleNetworkPeers)},
    {"POST", "/v1/networks/connect", "networks.connect", sessionRoute(HandleNetworkConnect)},
    {"POST", "/v1/networks/disconnect", "networks.disconnect",
     sessionRoute(HandleNetworkDisconnect)},
    {"POST", "/v1/networks/leave", "networks.leave", sessionRoute(HandleNetworkLeave)},
};

}  // namespace

// Only DeviceRoute entries are counted, so the join route never counts under any limit. With this
// table, kDevice gives 8 (the sessionRoute entries) and kAuthentication gives 1 (session
// creation).
int64_t CountDeviceRoutes(RouteLimit limit) {
  int64_t n = 0;
  for (const Route& rt : kRoutes) {
    const auto* device = std::get_if<DeviceRoute>(&rt.kind);
    n += device != nullptr && device->needs.limit == limit ? 1 : 0;
  }
  return n;
}

// A known path asked for under another method also gives null.
const Route* FindRoute(std::string_view method, std::string_view path) {
  for (const Route& rt : kRoutes) {
    if (rt.method == method && rt.path == path) {
      return &rt;
    }
  }
  return nullptr;
}

int RefreshCallerPresence(const RouteDeps& deps, const Context& ctx, control::Device& device) {
  Result<control::Device> refreshed = deps.presence.RefreshDevice(ctx, device);
  if (!refreshed.ok()) {
    // Not found or forbidden means the device was deleted or blocked after admission: its sessions
    // are dropped before the 404. Any other failure gives 500 and leaves the sessions in place.
    if (errors::Is(refreshed.error(), control::ErrNotFound) ||
        errors::Is(refreshed.error(), control::ErrForbidden)) {
      deps.sessions.InvalidateDeviceSessions(device.ID);
      return 404;
    }
    return 500;
  }
  // The caller's device is replaced only on success, so the handler then sees the refreshed
  // record.
  device = std::move(*refreshed);
  return 200;
}

}  // namespace corvanlink::httpapi
