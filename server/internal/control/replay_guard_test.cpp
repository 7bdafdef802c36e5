#include "server/internal/control/replay_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_clock.h"

namespace corvanlink::control {
namespace {

constexpr Duration kTTL = Duration::Minutes(5);

std::vector<uint8_t> Nonce(int n) {
  std::vector<uint8_t> b(16, 0);
  b[0] = static_cast<uint8_t>(n);
  b[1] = static_cast<uint8_t>(n >> 8);
  b[2] = static_cast<uint8_t>(n >> 16);
  return b;
}

TEST(ReplayGuardTest, Sequences) {
  // One call: the owner, the nonce, the time since the start, the expected answer, and how far
  // the proof's stamp is from the clock (ahead when positive).
  struct Use {
    std::string owner;
    int nonce;  // -1: empty nonce
    Duration at;
    bool want;
    Duration stamp_offset{};
  };
  struct Case {
    std::string name;
    int64_t capacity;
    int64_t per_owner;
    std::vector<Use> uses;
    size_t size_after;
  } cases[] = {
      {"ReplayWithinTTLThenFreshAtExactlyTTL",
       100,
       10,
       {{"a", 1, Duration(), true},
        {"a", 1, Duration::Seconds(1), false},
        {"a", 1, kTTL - Duration(1), false},
        {"a", 1, kTTL, true},
        {"a", 1, kTTL + Duration::Seconds(1), false}},
       1},
      {"OwnersDoNotCollide",
       100,
       10,
       {{"a", 1, Duration(), true}, {"b", 1, Duration(), true}, {"b", 1, Duration(), false}},
       2},
      {"EmptyOwnerOrNonceIsNeverStored",
       100,
       10,
       {{"a", -1, Duration(), false}, {"a", -1, Duration(), false}, {"", 1, Duration(), false}},
       0},
      {"PerOwnerLimitLeavesOthersAlone",
       100,
       2,
       {{"a", 1, Duration(), true},
        {"a", 2, Duration(), true},
        {"a", 3, Duration(), false},
        {"b", 3, Duration(), true},
        {"a", 3, kTTL, true}},  // everything so far expired, so a has room again
       1},
      {"FullGuardRefusesUntilRecordsExpire",
       2,
       10,
       {{"a", 1, Duration(), true},
        {"b", 1, Duration::Seconds(1), true},
        {"c", 1, Duration::Seconds(2), false},
        {"c", 1, kTTL, true},
        {"d", 1, kTTL, false},
        {"d", 1, kTTL + Duration::Seconds(1), true}},
       2},
      // A fast device clock: the proof stays fresh until its stamp is 300 s old, so its nonce is
      // kept as long.
      {"StampAheadKeepsNonceUntilStampPlusTTL",
       100,
       10,
       {{"a", 1, Duration(), true, Duration::Seconds(200)},
        {"a", 1, Duration::Seconds(350), false},
        {"a", 1, Duration::Seconds(450), false},
        {"a", 1, Duration::Seconds(500), true}},
       1},
      // A slow device clock does not shorten the time a nonce is kept.
      {"StampBehindKeepsNonceForTTL",
       100,
       10,
       {{"a", 1, Duration(), true, -Duration::Seconds(200)},
        {"a", 1, Duration::Seconds(150), false},
        {"a", 1, kTTL - Duration(1), false},
        {"a", 1, kTTL, true}},
       1},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Time start = clock.Now();
    auto guard = NewReplayGuard(kTTL, c.capacity, c.per_owner, clock.AsClock());
    for (size_t i = 0; i < c.uses.size(); ++i) {
      const Use& u = c.uses[i];
      clock.Set(start.Add(u.at));
      std::vector<uint8_t> nonce = u.nonce < 0 ? std::vector<uint8_t>{} : Nonce(u.nonce);
      EXPECT_EQ(guard->Use(u.owner, nonce, clock.Now().Add(u.stamp_offset)), u.want)
          << c.name << " use " << i;
    }
    EXPECT_EQ(guard->Size(), c.size_after) << c.name;
  }
}

// Each way of refusing is told apart, so that the caller can name the bound that refused.
TEST(ReplayGuardTest, OutcomesNameTheRefusal) {
  FakeClock clock;
  auto guard = NewReplayGuard(kTTL, 3, 2, clock.AsClock());
  const Time t = clock.Now();
  EXPECT_EQ(guard->Check("a", Nonce(1), t), ReplayOutcome::kAccepted);
  EXPECT_EQ(guard->Check("a", Nonce(1), t), ReplayOutcome::kReplayed);
  EXPECT_EQ(guard->Check("a", {}, t), ReplayOutcome::kInvalid);
  EXPECT_EQ(guard->Check("a", Nonce(2), t), ReplayOutcome::kAccepted);
  EXPECT_EQ(guard->Check("a", Nonce(3), t), ReplayOutcome::kOwnerFull);
  EXPECT_EQ(guard->Check("b", Nonce(1), t), ReplayOutcome::kAccepted);
  EXPECT_EQ(guard->Check("c", Nonce(1), t), ReplayOutcome::kGuardFull);
  EXPECT_EQ(guard->Capacity(), 3);
  EXPECT_EQ(guard->PerOwnerLimit(), 2);
}

// Many nonces with scattered expiries go through the guard's growth, sweeps, shrinking and
// repacking: every one stays refused until its own expiry and no earlier record is lost.
TEST(ReplayGuardTest, ManyNoncesExpireEachAtItsOwnTime) {
  constexpr int64_t kOwners = 50;
  constexpr int64_t kPerOwner = 400;
  FakeClock clock;
  const Time start = clock.Now();
  auto guard = NewReplayGuard(kTTL, kOwners * kPerOwner, kPerOwner, clock.AsClock());
  // Nonce i is used at i ms with its stamp up to 299 s ahead, so expiries do not follow use.
  auto stampOf = [&](int i) { return start.Add(Duration::Seconds((i * 37) % 300)); };
  auto expiryOf = [&](int i) {
    Time used = start.Add(Duration::Milliseconds(i));
    Time stamp = stampOf(i);
    return (stamp.After(used) ? stamp : used).Add(kTTL);
  };
  const int total = static_cast<int>(kOwners * kPerOwner);
  for (int i = 0; i < total; ++i) {
    clock.Set(start.Add(Duration::Milliseconds(i)));
    ASSERT_TRUE(guard->Use("owner" + std::to_string(i % kOwners), Nonce(i), stampOf(i))) << i;
  }
  EXPECT_EQ(guard->Size(), static_cast<size_t>(total));
  for (Duration at : {kTTL, kTTL + Duration::Seconds(100), kTTL + Duration::Seconds(250),
                      kTTL + Duration::Seconds(400)}) {
    const Time now = start.Add(at);
    clock.Set(now);
    size_t live = 0;
    for (int i = 0; i < total; ++i) {
      const bool expired = !expiryOf(i).After(now);
      live += expired ? 0 : 1;
      const std::string owner = "owner" + std::to_string(i % kOwners);
      if (!expired) {
        ASSERT_FALSE(guard->Use(owner, Nonce(i), now)) << i << " at " << at.String();
      }
    }
    EXPECT_EQ(guard->Size(), live) << at.String();
  }
  EXPECT_EQ(guard->Size(), 0u);
  EXPECT_TRUE(guard->Use("owner0", Nonce(0), clock.Now()));
}

TEST(ReplayGuardTest, MissingClockUsesSystemClock) {
  auto guard = NewReplayGuard(kTTL, 10, 10);
  EXPECT_TRUE(guard->Use("a", Nonce(1), Time()));
  EXPECT_FALSE(guard->Use("a", Nonce(1), Time()));
}

// Threads race to use overlapping nonces: each (owner, nonce) is accepted exactly once, and the
// per-owner bound holds.
TEST(ReplayGuardConcurrencyTest, EachNonceAcceptedOnce) {
  constexpr int kThreads = 8;
  constexpr int kOwners = 4;
  constexpr int kNonces = 300;
  constexpr int64_t kPerOwner = 250;
  FakeClock clock;
  auto guard = NewReplayGuard(kTTL, 100000, kPerOwner, clock.AsClock());
  std::vector<std::atomic<int>> accepted(static_cast<size_t>(kOwners) * kNonces);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOwners * kNonces; ++i) {
        int slot = (i * 7 + t * 131) % (kOwners * kNonces);
        if (guard->Use("owner" + std::to_string(slot % kOwners), Nonce(slot / kOwners),
                       clock.Now())) {
          accepted[slot].fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::vector<int> per_owner(kOwners);
  for (int slot = 0; slot < kOwners * kNonces; ++slot) {
    EXPECT_LE(accepted[slot].load(), 1) << slot;
    per_owner[slot % kOwners] += accepted[slot].load();
  }
  for (int o = 0; o < kOwners; ++o) {
    EXPECT_EQ(per_owner[o], kPerOwner) << o;
  }
  EXPECT_EQ(guard->Size(), static_cast<size_t>(kOwners * kPerOwner));
}

}  // namespace
}  // namespace corvanlink::control
