#include "platform/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace corvanlink::http::internal {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, OneThreadRunsTasksInTheOrderPosted) {
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> all;
  {
    WorkerPool pool(1);
    for (int i = 0; i < 100; ++i) {
      auto task = [&, i] {
        std::lock_guard lock(mu);
        order.push_back(i);
        if (i == 99) {
          all.set_value();
        }
      };
      if (i % 2 == 0) {
        pool.Post(task);
      } else if (pool.PostDeferred(task)) {
        pool.Flush();
      }
    }
    ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(order[static_cast<size_t>(i)], i);
  }
}

TEST(WorkerPoolTest, DeferredTasksRunAfterTheFlushOrBehindABusyThread) {
  WorkerPool pool(2);
  std::this_thread::sleep_for(50ms);  // both threads asleep
  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.PostDeferred([&] { ++ran; }));
  EXPECT_FALSE(pool.PostDeferred([&] { ++ran; }));  // one flush covers the burst
  pool.Flush();
  for (int i = 0; i < 1000 && ran.load() < 2; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ran.load(), 2);
  // A busy thread takes what was deferred behind its task without a flush.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.Post([released] { released.wait(); });
  pool.Post([released] { released.wait(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(pool.PostDeferred([&] { ++ran; }));
  release.set_value();
  for (int i = 0; i < 1000 && ran.load() < 3; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ran.load(), 3);
}

TEST(WorkerPoolTest, JoinRunsWhatIsStillQueued) {
  std::atomic<int> ran{0};
  WorkerPool pool(3);
  for (int i = 0; i < 50; ++i) {
    pool.PostDeferred([&] {
      std::this_thread::sleep_for(1ms);
      ++ran;
    });
  }
  pool.Join();  // never flushed: joining still runs every task
  EXPECT_EQ(ran.load(), 50);
  pool.Join();
}

}  // namespace
}  // namespace corvanlink::http::internal
