/*
 * Checks the gate's answers step by step at capacity one, then its refusal of non-positive
 * capacities and null gates. Racing threads then confirm that the count of requests inside never
 * exceeds the slots.
 */
#include "server/internal/abuse/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "server/internal/abuse/errors.h"

namespace corvanlink::abuse {
namespace {

TEST(GateTest, SlotsAreTakenAndFreedWithoutWaiting) {
  enum Op { kAcquire, kRelease };
  struct Step {
    Op op;
    bool want;
  } steps[] = {
      {kAcquire, true},  {kAcquire, false}, {kRelease, true},
      {kRelease, false}, {kAcquire, true},  {kRelease, true},
  };
  // With one slot: a second acquire fails while the slot is held, and a release with nothing taken
  // fails.
  auto gate = NewGate(1);
  ASSERT_TRUE(gate);
  for (size_t i = 0; i < std::size(steps); ++i) {
    bool got = steps[i].op == kAcquire ? (*gate)->TryAcquire() : (*gate)->Release();
    EXPECT_EQ(got, steps[i].want) << "step " << i;
  }
}

TEST(GateTest, RefusesNonPositiveCapacityAndAbsence) {
  for (int64_t capacity : {0, -1}) {
    auto gate = NewGate(capacity);
    ASSERT_FALSE(gate);
    EXPECT_TRUE(errors::Is(gate.error(), ErrInvalidLimiterConfig));
  }
  EXPECT_FALSE(TryAcquire(nullptr));
  EXPECT_FALSE(Release(nullptr));
}

// Threads race for few slots: at no moment are more requests inside than there are slots, and
// once everyone has left nothing is left to release.
TEST(GateTest, NeverAdmitsMoreThanCapacity) {
  constexpr int64_t kSlots = 3;
  auto gate = NewGate(kSlots);
  ASSERT_TRUE(gate);
  std::atomic<int64_t> inside{0};
  std::atomic<int64_t> most{0};
  std::atomic<int64_t> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!(*gate)->TryAcquire()) {
          continue;
        }
        admitted.fetch_add(1);
        // inside counts threads between acquire and release, and the loop raises most only while
        // now is larger, retrying when another thread raised it meanwhile.
        int64_t now = inside.fetch_add(1) + 1;
        int64_t prev = most.load();
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
        inside.fetch_sub(1);
        EXPECT_TRUE((*gate)->Release());
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_GT(admitted.load(), 0);
  EXPECT_LE(most.load(), kSlots);
  // Every thread released what it took, so the count is zero: Release fails, and exactly kSlots
  // acquires succeed after it.
  EXPECT_FALSE((*gate)->Release());
  for (int64_t i = 0; i < kSlots; ++i) {
    EXPECT_TRUE((*gate)->TryAcquire());
  }
  EXPECT_FALSE((*gate)->TryAcquire());
}

}  // namespace
}  // namespace corvanlink::abuse
