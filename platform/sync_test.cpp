#include "platform/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>

namespace corvanlink {
namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

// A waiter holds the lock again when it returns, whether notified or timed out, and a scope that
// stepped out of the lock takes it back.
TEST(CondVarTest, WaitsReturnHoldingTheLock) {
  Mutex mu;
  CondVar cv;
  bool ready = false;  // under mu
  std::latch waiting(1);
  std::thread waiter([&] {
    MutexLock lock(mu);
    waiting.count_down();
    while (!ready) {
      cv.Wait(mu);
    }
    // A deadline already passed: no wait, and the lock is still held.
    EXPECT_FALSE(cv.WaitUntil(mu, steady_clock::now() - std::chrono::seconds(1)));
    ready = false;
  });
  waiting.wait();
  {
    MutexLock lock(mu);
    ready = true;
    lock.Unlock();
    cv.NotifyAll();
    lock.Lock();
  }
  waiter.join();
  MutexLock lock(mu);
  EXPECT_FALSE(ready);
}

// A timed lock is refused while another thread holds it, and taken once it is free.
TEST(TimedMutexTest, TryLockUntilGivesUpWhileHeld) {
  TimedMutex mu;
  mu.Lock();
  std::thread other([&] {
    EXPECT_FALSE(mu.TryLock());
    const bool taken = mu.TryLockUntil(system_clock::now() + std::chrono::milliseconds(1));
    EXPECT_FALSE(taken);
    if (taken) {
      mu.Unlock();
    }
  });
  other.join();
  mu.Unlock();
  if (!mu.TryLockUntil(system_clock::now() + std::chrono::seconds(10))) {
    FAIL() << "a free lock was not taken";
  }
  mu.Unlock();
}

}  // namespace
}  // namespace corvanlink
