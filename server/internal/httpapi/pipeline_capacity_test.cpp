// The capacities on the request path: a device inside its rate limits is never refused by the
// replay guard, and each capacity that refuses tells the operator, at most once a minute.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/internal/httpapi/testing.h"

namespace corvanlink::httpapi {
namespace {

using testing::Fixture;
using testing::TestDevice;

std::vector<boost::json::object> CapacityRecords(const Fixture& f) {
  std::vector<boost::json::object> out;
  for (const boost::json::object& rec : f.LogRecords()) {
    if (rec.at("msg").as_string() == "capacity reached") {
      out.push_back(rec);
    }
  }
  return out;
}

TestDevice NewDevice(const std::string& name) {
  TestDevice d{.key = *crypto::Ed25519PrivateKey::Generate(), .name = name};
  d.id = client::DeviceID(d.key.PublicKey());
  return d;
}

TEST(PipelineCapacityTest, ADeviceInsideItsLimitsIsNeverRefusedByTheReplayGuard) {
  // Far more requests in one window than the old fixed limit of 512 nonces per device.
  constexpr int kPerRoute = 400;
  Fixture f({.DeviceRateLimitMax = kPerRoute});
  control::Network net = f.CreateNetwork("office");
  TestDevice d = f.Join(net);
  for (const char* target : {"/v1/me", "/v1/networks"}) {
    for (int i = 0; i < kPerRoute; ++i) {
      ASSERT_EQ(f.Send(d, "GET", target)->status(), 200) << target << " " << i;
    }
    // Beyond its limit the device is told so, not refused as a replay.
    EXPECT_EQ(f.Send(d, "GET", target)->status(), 429) << target;
  }
  // A window later, with every nonce still remembered, it may spend its limits again.
  f.clock.Advance(Duration::Seconds(60));
  for (int i = 0; i < kPerRoute; ++i) {
    ASSERT_EQ(f.Send(d, "GET", "/v1/me")->status(), 200) << i;
  }
  EXPECT_TRUE(CapacityRecords(f).empty());
}

TEST(PipelineCapacityTest, EachRefusingCapacityIsLoggedAtMostOnceAMinute) {
  struct Case {
    std::string capacity;
    Options opts;
    int64_t size;
    // Makes the capacity give way once; returns the last answer's status.
    std::function<int(Fixture&, const control::Network&, TestDevice&)> drive;
    int status;
  } cases[] = {
      // Joining spent three nonces: the join's, the session proof's and the session's own.
      {"replay_capacity",
       {.ReplayCapacity = 4},
       4,
       [](Fixture& f, const control::Network&, TestDevice& d) {
         f.Send(d, "GET", "/v1/me");
         return f.Send(d, "GET", "/v1/me")->status();
       },
       404},
      // Eight device routes, each at 1 a day for two windows, and session openings at 1 a day
      // for two windows, two nonces each: 20. Past its limits the device's 429s spend nonces
      // until that is reached.
      {"replay_per_device",
       {.DeviceRateLimitWindow = Duration::Hours(24),
        .DeviceRateLimitMax = 1,
        .AuthRateLimitWindow = Duration::Hours(24),
        .AuthRateLimitMax = 1},
       20,
       [](Fixture& f, const control::Network&, TestDevice& d) {
         int status = 0;
         for (int i = 0; i < 40; ++i) {
           status = f.Send(d, "GET", "/v1/me")->status();
           if (status != 200 && status != 429) {
             break;
           }
         }
         return status;
       },
       404},
      {"device_rate_limit_global",
       {.DeviceRateLimitMax = 2, .DeviceRateLimitGlobalMax = 2},
       2,
       [](Fixture& f, const control::Network&, TestDevice& d) {
         f.Send(d, "GET", "/v1/me");
         f.Send(d, "GET", "/v1/me");
         return f.Send(d, "GET", "/v1/networks")->status();
       },
       429},
      // Two routes take turns in a table of one: each drops the other while its window runs.
      {"device_rate_limit_keys",
       {.DeviceRateLimitKeys = 1},
       1,
       [](Fixture& f, const control::Network&, TestDevice& d) {
         f.Send(d, "GET", "/v1/me");
         return f.Send(d, "GET", "/v1/networks")->status();
       },
       200},
      // Joining spent two: the join's and the session opening's.
      {"auth_rate_limit_global",
       {.AuthRateLimitMax = 2, .AuthRateLimitGlobalMax = 2},
       2,
       [](Fixture& f, const control::Network& n, TestDevice&) {
         f.JoinRequest(n, NewDevice("a"));
         f.JoinRequest(n, NewDevice("b"));
         return f.JoinRequest(n, NewDevice("c"))->status();
       },
       404},
      {"auth_rate_limit_keys",
       {.AuthRateLimitKeys = 1},
       1,
       [](Fixture& f, const control::Network& n, TestDevice& d) {
         f.CreateSession(d);
         return f.JoinRequest(n, NewDevice("a"))->status();
       },
       201},
      {"ingress_rate_limit_keys",
       {.IngressRateLimitKeys = 1},
       1,
       [](Fixture& f, const control::Network&, TestDevice& d) {
         f.remote_addr = "192.0.2.20:1";
         f.Send(d, "GET", "/v1/me");
         f.remote_addr = "192.0.2.21:1";
         return f.Send(d, "GET", "/v1/me")->status();
       },
       200},
      // The fixture's manager holds 1000 sessions; the others here belong to no device.
      {"session_capacity",
       {},
       1000,
       [](Fixture& f, const control::Network&, TestDevice& d) {
         for (int i = 0; f.sessions->SessionCount() < 1000; ++i) {
           (void)f.sessions->Create("filler" + std::to_string(i));
         }
         return f.CreateSession(d)->status();
       },
       500},
  };
  for (Case& c : cases) {
    Fixture f(c.opts);
    control::Network net = f.CreateNetwork("office");
    TestDevice d = f.Join(net);
    // Joining may have made a record already (a table of one auth key); start a minute later.
    f.clock.Advance(Duration::Seconds(60));
    const size_t before = CapacityRecords(f).size();
    // Given way now, again at once, and again a minute later: two records more.
    EXPECT_EQ(c.drive(f, net, d), c.status) << c.capacity;
    EXPECT_EQ(c.drive(f, net, d), c.status) << c.capacity;
    ASSERT_EQ(CapacityRecords(f).size(), before + 1) << c.capacity;
    f.clock.Advance(Duration::Seconds(60));
    EXPECT_EQ(c.drive(f, net, d), c.status) << c.capacity;
    std::vector<boost::json::object> records = CapacityRecords(f);
    ASSERT_EQ(records.size(), before + 2) << c.capacity;
    for (const boost::json::object& rec : records) {
      EXPECT_EQ(rec.at("level").as_string(), "WARN") << c.capacity;
      EXPECT_EQ(rec.at("capacity").as_string(), c.capacity);
      EXPECT_EQ(rec.at("size").as_int64(), c.size) << c.capacity;
    }
  }
}

}  // namespace
}  // namespace corvanlink::httpapi
