// A fleet's worth of signed requests through one handler within one nonce lifetime: more than
// the 131 072 nonces a fixed replay guard once held, none refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/internal/httpapi/testing.h"

namespace corvanlink::httpapi {
namespace {

using testing::Fixture;
using testing::TestDevice;

TEST(FleetTest, MoreSignedRequestsThanTheOldReplayCapacityWithinFiveMinutes) {
  constexpr int64_t kDevices = 128;
  constexpr int64_t kRequestsEach = 1030;  // 131 840 in all
  // Each device spends about 215 requests a minute over two routes: above the default of 120
  // a route, so the per-device limit is raised; the per-device nonce limit follows it.
  Fixture f({.DeviceRateLimitMax = 240});
  control::Network net = f.CreateNetwork("fleet");
  std::vector<TestDevice> devices;
  std::vector<std::string> addrs;
  for (int i = 0; i < kDevices; ++i) {
    // Each device from an address of its own, as a fleet is.
    addrs.push_back("198.51.100." + std::to_string(i + 1) + ":40000");
    f.remote_addr = addrs.back();
    devices.push_back(f.Join(net, "d" + std::to_string(i)));
  }
  // All of it within 290 s of the clock, so no nonce expires before the last request.
  const Duration step = Duration(Duration::Seconds(290).count() / (kDevices * kRequestsEach));
  int sent = 0;
  int refused = 0;
  std::string first_refusal;
  for (int round = 0; round < kRequestsEach; ++round) {
    const char* target = round % 2 == 0 ? "/v1/me" : "/v1/networks";
    for (int i = 0; i < kDevices; ++i) {
      f.clock.Advance(step);
      f.remote_addr = addrs[i];
      const int status = f.Send(devices[i], "GET", target)->status();
      ++sent;
      if (status != 200) {
        if (refused++ == 0) {
          first_refusal = std::to_string(status) + " at request " + std::to_string(sent);
        }
      }
    }
  }
  EXPECT_GT(sent, 131072);
  EXPECT_EQ(refused, 0) << "first: " << first_refusal;
  for (const boost::json::object& rec : f.LogRecords()) {
    EXPECT_NE(std::string(rec.at("msg").as_string()), "capacity reached")
        << boost::json::serialize(rec);
  }
}

}  // namespace
}  // namespace corvanlink::httpapi
