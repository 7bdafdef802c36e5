#pragma once

// FakeClock: a clock that tests move by hand; safe to read from many threads.

#include "platform/sync.h"
#include "platform/time.h"

namespace corvanlink {

class FakeClock {
 public:
  explicit FakeClock(Time start = Time::Date(2026, 1, 2, 3, 4, 5, 0)) : now_(start) {}

  Time Now() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return now_;
  }
  void Set(Time t) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    now_ = t;
  }
  void Advance(Duration d) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    now_ = now_.Add(d);
  }
  // A Clock reading this fake; the fake must outlive it.
  Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  Mutex mu_;
  Time now_ GUARDED_BY(mu_);
};

}  // namespace corvanlink
