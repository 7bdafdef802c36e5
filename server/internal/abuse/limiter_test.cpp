/*
 * Drives the limiter through tables of timed events on a fake clock, checking every Allow answer
 * and the final key count. It then checks the Decision flags step by step, the configuration
 * checks, and that counts stay exact and bounded under concurrent threads.
 */
#include "server/internal/abuse/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_clock.h"
#include "server/internal/abuse/errors.h"

namespace corvanlink::abuse {
namespace {

constexpr Duration kWindow = Duration::Seconds(60);

// One event: the key, when it happens (offset from the start), and the expected answer.
struct Event {
  std::string_view key;
  Duration at;
  bool allowed;
};

struct LimiterCase {
  std::string name;
  int64_t per_key_limit;
  int64_t key_capacity;
  int64_t global_limit;
  std::vector<Event> events;
  size_t keys_after;
};

class LimiterTest : public testing::TestWithParam<LimiterCase> {};

TEST_P(LimiterTest, Events) {
  const LimiterCase& c = GetParam();
  FakeClock clock;
  Time start = clock.Now();
  auto limiter =
      NewLimiter(kWindow, c.per_key_limit, c.key_capacity, c.global_limit, clock.AsClock());
  ASSERT_TRUE(limiter);
  for (size_t i = 0; i < c.events.size(); ++i) {
    const Event& e = c.events[i];
    clock.Set(start.Add(e.at));
    // The fake clock is set before each call, so Decide reads that event's offset as its time.
    EXPECT_EQ((*limiter)->Allow(e.key), e.allowed) << "event " << i << " key " << e.key;
  }
  EXPECT_EQ((*limiter)->KeyCount(), c.keys_after);
}

constexpr Duration S(int64_t n) { return Duration::Seconds(n); }

// In GlobalWindowRestarts, a at 0 s and b at 30 s fill the global limit of 2, so c at 59 s is
// refused without being entered. At 60 s a new global window admits c, and b at 61 s is under its
// own limit. a at 62 s is refused because the global count is 2 again, leaving three keys. In the
// eviction case, c evicts a, a returns fresh and evicts b, and b later returns fresh too.
INSTANTIATE_TEST_SUITE_P(
    Windows, LimiterTest,
    testing::Values(
        LimiterCase{"FixedWindowEndsAtExactlyItsLength",
                    2,
                    16,
                    100,
                    {{"a", S(0), true},
                     {"a", S(1), true},
                     {"a", S(2), false},
                     {"a", S(60) - Duration(1), false},
                     {"a", S(60), true},
                     {"a", S(61), true},
                     {"a", S(62), false}},
                    1},
        LimiterCase{"KeysCountSeparately",
                    1,
                    16,
                    100,
                    {{"a", S(0), true}, {"b", S(0), true}, {"a", S(1), false}, {"b", S(1), false}},
                    2},
        LimiterCase{"GlobalCeilingRefusesWithoutEnteringTheKey",
                    2,
                    16,
                    3,
                    {{"a", S(0), true},
                     {"a", S(0), true},
                     {"b", S(0), true},
                     {"c", S(0), false},
                     {"b", S(1), false}},
                    2},
        LimiterCase{"GlobalWindowRestarts",
                    2,
                    16,
                    2,
                    {{"a", S(0), true},
                     {"b", S(30), true},
                     {"c", S(59), false},
                     {"c", S(60), true},
                     {"b", S(61), true},
                     {"a", S(62), false}},
                    3},
        LimiterCase{"LeastRecentlyUsedKeyIsDroppedAndComesBackFresh",
                    1,
                    2,
                    100,
                    {{"a", S(0), true},
                     {"b", S(0), true},
                     {"c", S(0), true},
                     {"a", S(0), true},
                     {"c", S(0), false},
                     {"b", S(0), true}},
                    2},
        LimiterCase{"RefusedEventStillRefreshesRecency",
                    1,
                    2,
                    100,
                    {{"a", S(0), true},
                     {"b", S(0), true},
                     {"a", S(0), false},
                     {"c", S(0), true},
                     {"a", S(0), false},
                     {"b", S(0), true}},
                    2},
        LimiterCase{
            "ClockGoingBackRestartsTheWindow",
            1,
            16,
            100,
            {{"a", S(100), true}, {"a", S(101), false}, {"a", S(99), true}, {"a", S(100), false}},
            1},
        LimiterCase{
            "EmptyKeyIsRefusedAndNotCounted", 1, 16, 1, {{"", S(0), false}, {"a", S(0), true}}, 1}),
    [](const testing::TestParamInfo<LimiterCase>& p) { return p.param.name; });

// A refusal by the global ceiling, and a key dropped while its window still runs, are told
// apart from a key over its own limit: they mean a capacity is too small.
TEST(LimiterDecisionTest, NamesTheCapacityThatGaveWay) {
  // Trace with table 2, limit 1 and global limit 3. a at 35 s is refused but still becomes most
  // recent, so c at 40 s evicts b, whose window from 30 s still runs. d at 60 s finds a new global
  // window, and its insert evicts a, whose window from 0 s expired at exactly 60 s.
  struct Step {
    std::string_view key;
    Duration at;
    bool allowed;
    bool global;
    bool evicted_active;
  } steps[] = {
      {"a", S(0), true, false, false},   {"a", S(5), false, false, false},  // over its own limit
      {"b", S(30), true, false, false},   // the table of 2 is full now
      {"a", S(35), false, false, false},  // b is now the least recent
      {"c", S(40), true, false, true},    // b's window runs until 90 s, yet b goes
      {"d", S(50), false, true, false},   // the global ceiling of 3
      {"d", S(60), true, false, false},   // a new global window; a, dropped, ended at 60 s
  };
  FakeClock clock;
  const Time start = clock.Now();
  auto limiter = NewLimiter(kWindow, 1, 2, 3, clock.AsClock());
  ASSERT_TRUE(limiter);
  EXPECT_EQ((*limiter)->KeyCapacity(), 2);
  EXPECT_EQ((*limiter)->GlobalLimit(), 3);
  for (const Step& s : steps) {
    clock.Set(start.Add(s.at));
    Decision d = (*limiter)->Decide(s.key);
    EXPECT_EQ(d.Allowed, s.allowed) << s.key << " at " << s.at.String();
    EXPECT_EQ(d.GlobalLimitReached, s.global) << s.key << " at " << s.at.String();
    EXPECT_EQ(d.EvictedActiveKey, s.evicted_active) << s.key << " at " << s.at.String();
  }
}

TEST(LimiterConfigTest, RefusesNonPositiveSettings) {
  struct Case {
    Duration window;
    int64_t per_key;
    int64_t capacity;
  } cases[] = {
      {Duration(), 1, 1}, {-kWindow, 1, 1}, {kWindow, 0, 1}, {kWindow, -1, 1}, {kWindow, 1, 0},
  };
  for (const auto& c : cases) {
    auto l = NewLimiter(c.window, c.per_key, c.capacity, 10);
    ASSERT_FALSE(l) << c.window.String() << " " << c.per_key << " " << c.capacity;
    EXPECT_TRUE(errors::Is(l.error(), ErrInvalidLimiterConfig));
  }
  // The smallest positive settings are accepted.
  EXPECT_TRUE(NewLimiter(kWindow, 1, 1, 1));
}

TEST(LimiterConfigTest, AbsentLimiterRefuses) { EXPECT_FALSE(Allow(nullptr, "a")); }

// Many threads on a few keys with a still clock: every key is admitted exactly its limit, no
// more, and the table never outgrows its capacity.
TEST(LimiterConcurrencyTest, CountsStayExact) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 16;
  constexpr int64_t kPerKey = 50;
  FakeClock clock;
  // The global ceiling is ten times the total, so it never refuses. The clock never moves, so no
  // window ends, and the table holds exactly the 16 keys, so nothing is evicted.
  auto limiter = NewLimiter(kWindow, kPerKey, kKeys, kKeys * kPerKey * 10, clock.AsClock());
  ASSERT_TRUE(limiter);
  std::vector<std::atomic<int64_t>> admitted(kKeys);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        // Each thread visits every key 25 times, giving each key 200 attempts against its limit of
        // 50.
        int k = (i + t) % kKeys;
        if ((*limiter)->Allow("key" + std::to_string(k))) {
          admitted[k].fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  for (int k = 0; k < kKeys; ++k) {
    EXPECT_EQ(admitted[k].load(), kPerKey) << k;
  }
  EXPECT_EQ((*limiter)->KeyCount(), static_cast<size_t>(kKeys));
}

// Under eviction pressure from many distinct keys the table stays bounded and the global
// ceiling still holds.
TEST(LimiterConcurrencyTest, BoundedUnderEviction) {
  constexpr int kThreads = 8;
  constexpr int64_t kGlobal = 1000;
  FakeClock clock;
  // Each thread cycles through its own 300 keys, 2400 in all, against a table of 64, so eviction
  // is constant. Re-entered keys start fresh, so far more than 1000 events could pass, leaving the
  // global ceiling to decide the total.
  auto limiter = NewLimiter(kWindow, 3, 64, kGlobal, clock.AsClock());
  ASSERT_TRUE(limiter);
  std::atomic<int64_t> admitted{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        if ((*limiter)->Allow(std::to_string(t * 100000 + i % 300))) {
          admitted.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(admitted.load(), kGlobal);
  // More than 64 distinct keys were entered before the ceiling was hit, so the table ends full.
  EXPECT_EQ((*limiter)->KeyCount(), 64u);
}

}  // namespace
}  // namespace corvanlink::abuse
