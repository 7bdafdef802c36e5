#include "platform/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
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
      } else if (pool.PostDeferred(task) == WorkerPool::Queued::kFirst) {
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
  EXPECT_EQ(pool.PostDeferred([&] { ++ran; }), WorkerPool::Queued::kFirst);
  // One flush covers the burst.
  EXPECT_EQ(pool.PostDeferred([&] { ++ran; }), WorkerPool::Queued::kBehind);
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
  EXPECT_EQ(pool.PostDeferred([&] { ++ran; }), WorkerPool::Queued::kFirst);
  release.set_value();
  for (int i = 0; i < 1000 && ran.load() < 3; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ran.load(), 3);
}

TEST(WorkerPoolTest, EveryQueuedTaskGetsAThreadWhileOthersBlock) {
  // Two tasks that each wait for the other, posted with a flush each: the second must get a
  // thread of its own, whatever the first flush's thread did meanwhile.
  WorkerPool pool(4);
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    std::atomic<int> met{0};
  };
  for (int round = 0; round < 20; ++round) {
    auto m = std::make_shared<Meeting>();  // outlives the round if a task is still leaving
    auto meet = [m] {
      std::unique_lock lock(m->mu);
      ++m->entered;
      m->cv.notify_all();
      if (m->cv.wait_for(lock, 5s, [&] { return m->entered >= 2; })) {
        ++m->met;
      }
    };
    if (pool.PostDeferred(meet) == WorkerPool::Queued::kFirst) {
      pool.Flush();
    }
    bool first = pool.PostDeferred(meet) == WorkerPool::Queued::kFirst;
    // As on an I/O thread, the flush comes a little later: by then the first task's thread has
    // woken and taken it.
    std::this_thread::sleep_for(1ms);
    if (first) {
      pool.Flush();
    }
    for (int i = 0; i < 10000 && m->met.load() < 2; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(m->met.load(), 2) << "round " << round;
  }
}

TEST(WorkerPoolTest, ThreadsStartWhenEveryThreadIsBusyUpToTheMaximum) {
  // One thread to start with, three at most: two tasks block, a third must still run; once
  // three block, a fourth waits for one of them.
  WorkerPool pool(1, 3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  auto block = [&blocked, released] {
    ++blocked;
    released.wait();
  };
  std::atomic<int> ran{0};
  auto wait_for = [](const std::atomic<int>& n, int want) {
    for (int i = 0; i < 2000 && n.load() < want; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return n.load();
  };
  pool.Post(block);
  if (pool.PostDeferred(block) == WorkerPool::Queued::kFirst) {
    pool.Flush();
  }
  ASSERT_EQ(wait_for(blocked, 2), 2);
  pool.Post([&] { ++ran; });
  EXPECT_EQ(wait_for(ran, 1), 1);
  pool.Post(block);
  ASSERT_EQ(wait_for(blocked, 3), 3);
  pool.Post([&] { ++ran; });
  EXPECT_EQ(pool.threads(), 3);
  EXPECT_EQ(ran.load(), 1);  // every thread is blocked, and no more may start
  release.set_value();
  EXPECT_EQ(wait_for(ran, 2), 2);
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
  // The threads are gone: a later task is refused rather than queued where nothing runs it.
  EXPECT_FALSE(pool.Post([&] { ++ran; }));
  EXPECT_EQ(pool.PostDeferred([&] { ++ran; }), WorkerPool::Queued::kRefused);
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace corvanlink::http::internal
