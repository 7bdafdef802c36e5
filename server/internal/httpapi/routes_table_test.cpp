/*
 * Checks the route table behind FindRoute. Each listed method and path must resolve to its name
 * and to the expected join, session, rate-limit and presence flags, and near misses must resolve
 * to no route.
 */
#include <gtest/gtest.h>

#include "server/internal/httpapi/routes.h"

namespace corvanlink::httpapi {
namespace {

// Only session creation may be reached without a session, and it is counted as authentication
// and refreshes presence itself; only the join route takes a join proof.
TEST(RouteTable, FlagsOfEveryRoute) {
  // Each row's four flags follow this order: join, session, authLimited, refreshPresence.
  struct Case {
    std::string_view method, path, name;
    bool join, session, authLimited, refreshPresence;
  };
  const Case cases[] = {
      {"POST", "/v1/sessions", "sessions.create", false, false, true, false},
      {"GET", "/v1/me", "devices.me", false, true, false, true},
      {"POST", "/v1/devices/rename", "devices.rename", false, true, false, true},
      {"PUT", "/v1/endpoints", "endpoints.replace", false, true, false, true},
      {"POST", "/v1/networks/join", "networks.join", true, false, false, false},
      {"GET", "/v1/networks", "networks.list", false, true, false, true},
      {"POST", "/v1/networks/peers", "networks.peers", false, true, false, true},
      {"POST", "/v1/networks/connect", "networks.connect", false, true, false, true},
      {"POST", "/v1/networks/disconnect", "networks.disconnect", false, true, false, true},
      {"POST", "/v1/networks/leave", "networks.leave", false, true, false, true},
  };
  for (const Case& c : cases) {
    const Route* rt = FindRoute(c.method, c.path);
    ASSERT_NE(rt, nullptr) << c.path;
    EXPECT_EQ(rt->name, c.name);
    // Only a DeviceRoute kind carries needs and refreshPresence. A route of any other kind is
    // taken as the join route, so join is expected exactly when this lookup gives null.
    const auto* device = std::get_if<DeviceRoute>(&rt->kind);
    EXPECT_EQ(device == nullptr, c.join) << c.name;
    if (device != nullptr) {
      EXPECT_EQ(device->needs.session, c.session) << c.name;
      EXPECT_EQ(device->needs.limit == RouteLimit::kAuthentication, c.authLimited) << c.name;
      EXPECT_EQ(device->refreshPresence, c.refreshPresence) << c.name;
    }
  }
}

TEST(RouteTable, ExactMethodAndPathOnly) {
  // Lookup is exact, so each of these misses: a trailing slash, a lowercase method, a wrong
  // method, a path with different case, and an empty path.
  const std::pair<std::string_view, std::string_view> misses[] = {
      {"GET", "/v1/me/"},           {"get", "/v1/me"}, {"POST", "/v1/me"},
      {"GET", "/v1/networks/join"}, {"GET", "/V1/me"}, {"GET", ""},
  };
  for (const auto& [method, path] : misses) {
    EXPECT_EQ(FindRoute(method, path), nullptr) << method << " " << path;
  }
}

}  // namespace
}  // namespace corvanlink::httpapi
