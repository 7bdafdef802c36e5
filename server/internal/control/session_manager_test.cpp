/*
 * Runs SessionManager on a FakeClock, so expiry instants can be set or crossed exactly. The tests
 * cover token shape, Authorization header parsing, eviction at the per-device limit, exclusive
 * expiry, sweeping on Create, refusal at capacity, revocation by device, config validation and the
 * exact signing-message bytes. A final test runs Create, checks and revocation from eight threads
 * and then checks the count and limit invariants.
 */
#include "server/internal/control/session_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_clock.h"
#include "platform/strings.h"
#include "server/internal/control/errors.h"

namespace corvanlink::control {
namespace {

constexpr Duration kTTL = Duration::Minutes(15);

// Most tests use these defaults; ThirdSessionEndsTheOldest depends on the limit of two.
std::unique_ptr<SessionManager> NewManager(FakeClock& clock, int64_t capacity = 16,
                                           int64_t per_device = 2) {
  auto m = NewSessionManager(kTTL, capacity, per_device, clock.AsClock());
  EXPECT_TRUE(m);
  return std::move(*m);
}

bool Live(SessionManager& m, const std::string& token) {
  return m.AuthenticateBearerToken("Bearer " + token).Live;
}

TEST(SessionManagerTest, CreateAndAuthenticate) {
  // The clock runs at a +3600 s offset, so the zero-offset check shows Create converts the expiry
  // to UTC.
  FakeClock clock(Time::Date(2026, 1, 2, 3, 4, 5, 0).In(3600));
  auto m = NewManager(clock);
  auto s = m->Create("dev");
  ASSERT_TRUE(s);
  // 32 random bytes give 43 unpadded base64url characters from the alphabet below.
  EXPECT_EQ(s->Token.size(), 43u);
  EXPECT_EQ(s->Token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(s->ExpiresAt, clock.Now().Add(kTTL));
  EXPECT_EQ(s->ExpiresAt.OffsetSeconds(), 0);

  auto auth = m->AuthenticateBearerToken("Bearer " + s->Token);
  EXPECT_TRUE(auth.Live);
  EXPECT_EQ(auth.Token, s->Token);
  EXPECT_EQ(auth.Session, (Session{"dev", s->ExpiresAt}));

  auto other = m->Create("dev");
  ASSERT_TRUE(other);
  // A second session of the same device gets its own random token.
  EXPECT_NE(other->Token, s->Token);
}

TEST(SessionManagerTest, BearerHeaderForms) {
  FakeClock clock;
  auto m = NewManager(clock);
  auto s = m->Create("dev");
  ASSERT_TRUE(s);
  const std::string& t = s->Token;
  struct Case {
    std::string header;
    bool live;
    std::string token;  // what comes back
  } cases[] = {
      {"Bearer " + t, true, t},
      {"Bearer " + t + " ", true, t},
      {"Bearer   " + t + "\t", true, t},
      {"Bearer ", false, ""},
      {"Bearer", false, ""},
      {"", false, ""},
      {"bearer " + t, false, ""},
      {"BEARER " + t, false, ""},
      {"Bearer\t" + t, false, ""},
      {"Bearer " + t + " " + t, false, ""},
      {"Bearer " + t + "\r\n" + t, false, ""},
      {"Basic " + t, false, ""},
      // Well-formed but unknown: the token comes back, the session does not.
      {"Bearer " + t + "x", false, t + "x"},
  };
  for (const auto& c : cases) {
    auto auth = m->AuthenticateBearerToken(c.header);
    EXPECT_EQ(auth.Live, c.live) << strings::Quote(c.header);
    EXPECT_EQ(auth.Token, c.token) << strings::Quote(c.header);
    if (!c.live) {
      // A failed check must never carry a device or expiry.
      EXPECT_EQ(auth.Session, Session{}) << strings::Quote(c.header);
    }
  }
}

TEST(SessionManagerTest, ThirdSessionEndsTheOldest) {
  FakeClock clock;
  auto m = NewManager(clock);
  std::vector<std::string> tokens;
  // Creates are one second apart, so expiries differ; the third evicts tokens[0], the earliest
  // expiry.
  for (int i = 0; i < 3; ++i) {
    auto s = m->Create("dev");
    ASSERT_TRUE(s);
    tokens.push_back(s->Token);
    clock.Advance(Duration::Seconds(1));
  }
  EXPECT_FALSE(Live(*m, tokens[0]));
  EXPECT_TRUE(Live(*m, tokens[1]));
  EXPECT_TRUE(Live(*m, tokens[2]));
  EXPECT_EQ(m->SessionCount(), 2u);
}

TEST(SessionManagerTest, ExpiryIsExclusive) {
  FakeClock clock;
  auto m = NewManager(clock);
  auto s = m->Create("dev");
  ASSERT_TRUE(s);
  // One unit before expiry is live; at expiry the check fails and removes the record, so stepping
  // back again still fails.
  clock.Set(s->ExpiresAt.Add(Duration(-1)));
  EXPECT_TRUE(Live(*m, s->Token));
  clock.Set(s->ExpiresAt);
  EXPECT_FALSE(Live(*m, s->Token));
  EXPECT_EQ(m->SessionCount(), 0u);  // the failed check removed it
  clock.Set(s->ExpiresAt.Add(Duration(-1)));
  EXPECT_FALSE(Live(*m, s->Token));
}

TEST(SessionManagerTest, CreatePrunesExpiredSessions) {
  FakeClock clock;
  auto m = NewManager(clock);
  ASSERT_TRUE(m->Create("a"));
  ASSERT_TRUE(m->Create("b"));
  clock.Advance(Duration::Seconds(1));
  ASSERT_TRUE(m->Create("c"));
  // a and b expire at T+15m and c at T+15m+1s, which is now. None of the three is After now, so
  // the sweep in Create removes them all and only d remains.
  clock.Advance(kTTL);  // a and b are past expiry, c exactly at it
  ASSERT_TRUE(m->Create("d"));
  EXPECT_EQ(m->SessionCount(), 1u);
}

TEST(SessionManagerTest, CapacityAndPerDeviceLimit) {
  struct Case {
    std::string name;
    int64_t capacity;
    int64_t per_device;
    std::vector<std::pair<std::string, bool>> creates;  // device, succeeds
  } cases[] = {
      {"FullManagerRefusesSameDeviceToo",
       1,
       2,
       {{"a", true}, {"a", false}, {"b", false}, {"a", false}}},
      {"LimitOfOneReplacesOwnSessionOnly", 1, 1, {{"a", true}, {"a", true}, {"b", false}}},
      {"NoOtherDeviceIsEvicted", 2, 2, {{"a", true}, {"b", true}, {"c", false}, {"b", false}}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auto m = NewManager(clock, c.capacity, c.per_device);
    for (size_t i = 0; i < c.creates.size(); ++i) {
      auto s = m->Create(c.creates[i].first);
      EXPECT_EQ(s.ok(), c.creates[i].second) << c.name << " create " << i;
      if (!s) {
        EXPECT_TRUE(errors::Is(s.error(), ErrSessionCapacityReached));
      }
      // Advancing keeps each create's expiry distinct, so the oldest session is well defined.
      clock.Advance(Duration::Seconds(1));
    }
    EXPECT_LE(m->SessionCount(), static_cast<size_t>(c.capacity)) << c.name;
  }
}

TEST(SessionManagerTest, InvalidateDeviceSessions) {
  FakeClock clock;
  auto m = NewManager(clock);
  auto a1 = m->Create("a");
  auto a2 = m->Create("a");
  auto b = m->Create("b");
  ASSERT_TRUE(a1 && a2 && b);
  m->InvalidateDeviceSessions("a");
  // An unknown device is a silent no-op.
  m->InvalidateDeviceSessions("unknown");
  EXPECT_FALSE(Live(*m, a1->Token));
  EXPECT_FALSE(Live(*m, a2->Token));
  EXPECT_TRUE(Live(*m, b->Token));
  EXPECT_EQ(m->SessionCount(), 1u);
  // The device starts over with a full allowance.
  auto a3 = m->Create("a");
  auto a4 = m->Create("a");
  ASSERT_TRUE(a3 && a4);
  EXPECT_TRUE(Live(*m, a3->Token));
  EXPECT_TRUE(Live(*m, a4->Token));
}

TEST(SessionManagerTest, RefusesBadConfig) {
  struct Case {
    Duration ttl;
    int64_t capacity;
    int64_t per_device;
  } cases[] = {{Duration(), 1, 1}, {-kTTL, 1, 1}, {kTTL, 0, 1}, {kTTL, 1, 0}, {kTTL, -1, 2}};
  for (const auto& c : cases) {
    auto m = NewSessionManager(c.ttl, c.capacity, c.per_device);
    ASSERT_FALSE(m);
    EXPECT_TRUE(errors::Is(m.error(), ErrInvalidSessionManagerConfig));
  }
}

TEST(SessionManagerTest, SessionSigningMessage) {
  auto ts = ParseRFC3339("2026-01-02T05:04:05+02:00");
  ASSERT_TRUE(ts);
  // The nonce bytes must appear verbatim at the end of the message.
  std::vector<uint8_t> nonce = {0x00, 0xFF, 0x0A, 0x41};
  std::vector<uint8_t> msg = SessionSigningMessage("dev-id", *ts, nonce);
  std::string want = "session-v1\ndev-id\n2026-01-02T03:04:05Z\n";
  want.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  EXPECT_EQ(std::string(msg.begin(), msg.end()), want);

  // An empty nonce leaves the message ending in the timestamp's newline.
  msg = SessionSigningMessage("d", Time::Date(2026, 1, 2, 3, 4, 5, 250000000), {});
  EXPECT_EQ(std::string(msg.begin(), msg.end()), "session-v1\nd\n2026-01-02T03:04:05.25Z\n");
}

// Threads open, check and revoke sessions at once; afterwards no device holds more than its
// limit, the manager holds no more than its capacity, and every live token belongs to its device.
TEST(SessionManagerConcurrencyTest, InvariantsHold) {
  constexpr int kThreads = 8;
  constexpr int kDevices = 6;
  constexpr int64_t kCapacity = 10;
  FakeClock clock;
  auto m = NewManager(clock, kCapacity, 2);
  std::vector<std::vector<std::pair<std::string, std::string>>> issued(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Threads share six devices, so Creates contend for the same per-device limits and evict
        // each other's sessions.
        std::string device = "dev" + std::to_string((t + i) % kDevices);
        if (auto s = m->Create(device)) {
          issued[t].emplace_back(device, s->Token);
          auto auth = m->AuthenticateBearerToken("Bearer " + s->Token);
          // Another thread may already have evicted or revoked the session, so only a live result
          // is checked.
          if (auth.Live) {
            EXPECT_EQ(auth.Session.DeviceID, device);
          }
        }
        // Iterations 0, 50, 100 and so on revoke the device.
        if (i % 50 == 0) {
          m->InvalidateDeviceSessions(device);
        }
        if (i % 100 == 0) {
          // At most three advances per thread, 24 seconds in all, far below the TTL, so nothing
          // expires during the test.
          clock.Advance(Duration::Seconds(1));
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::map<std::string, int> live_per_device;
  size_t live = 0;
  for (const auto& list : issued) {
    for (const auto& [device, token] : list) {
      auto auth = m->AuthenticateBearerToken("Bearer " + token);
      if (auth.Live) {
        ++live;
        ++live_per_device[device];
        EXPECT_EQ(auth.Session.DeviceID, device);
      }
    }
  }
  EXPECT_GT(live, 0u);
  EXPECT_LE(live, static_cast<size_t>(kCapacity));
  // Equality holds because every held session came from an issued token and none has expired.
  EXPECT_EQ(m->SessionCount(), live);
  for (const auto& [device, n] : live_per_device) {
    EXPECT_LE(n, 2) << device;
  }
}

}  // namespace
}  // namespace corvanlink::control
