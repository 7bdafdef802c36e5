#pragma once

// Limiter: a fixed-window rate limiter over text keys (client addresses, device IDs, discovery
// identifiers) with a bounded, least-recently-used key table and a global ceiling.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/duration.h"
#include "platform/result.h"
#include "platform/sync.h"
#include "platform/time.h"

namespace corvanlink::abuse {

class Limiter {
 public:
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // True when this event is admitted and counted. An empty key is refused. A refused event still
  // makes its key the most recently used but is not counted.
  bool Allow(std::string_view key) EXCLUDES(mu_);

  // Number of keys tracked.
  size_t KeyCount() EXCLUDES(mu_);

 private:
  // A counting window (not the window_ length); a zero start means it has not started.
  struct window {
    Time start;
    int64_t count = 0;
  };
  struct entry {
    std::string key;
    window win;
  };

  Limiter(Duration length, int64_t per_key_limit, int64_t key_capacity, int64_t global_limit,
          Clock now);
  friend Result<std::unique_ptr<Limiter>> NewLimiter(Duration, int64_t, int64_t, int64_t, Clock);

  bool expired(const window& w, Time now) const;
  void evictOldest() REQUIRES(mu_);

  const Duration window_;
  const int64_t per_key_limit_;
  const int64_t key_capacity_;
  const int64_t global_limit_;
  const Clock now_;

  Mutex mu_;
  // Most recently used first. The table's keys view the strings held by the list's nodes.
  std::list<entry> recency_ GUARDED_BY(mu_);
  std::unordered_map<std::string_view, std::list<entry>::iterator> entries_ GUARDED_BY(mu_);
  window global_window_ GUARDED_BY(mu_);
};

// ErrInvalidLimiterConfig when the window, the per-key limit or the key capacity is zero or
// less. A missing clock means the system clock.
Result<std::unique_ptr<Limiter>> NewLimiter(Duration window, int64_t per_key_limit,
                                            int64_t key_capacity, int64_t global_limit,
                                            Clock clock = nullptr);

// An absent limiter refuses everything.
inline bool Allow(Limiter* limiter, std::string_view key) {
  return limiter != nullptr && limiter->Allow(key);
}

}  // namespace corvanlink::abuse
