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

// What a limiter made of one event.
struct Decision {
  bool Allowed = false;
  // Refused because all keys together reached the global limit of the window.
  bool GlobalLimitReached = false;
  // Making room dropped a key whose window was still running: the table is too small to hold
  // every active key, and that key's count is forgotten.
  bool EvictedActiveKey = false;
};

class Limiter {
 public:
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Admits and counts this event, or refuses it. An empty key is refused. A refused event still
  // makes its key the most recently used but is not counted.
  Decision Decide(std::string_view key) EXCLUDES(mu_);

  // True when Decide admits the event.
  bool Allow(std::string_view key) { return Decide(key).Allowed; }

  // Number of keys tracked.
  size_t KeyCount() EXCLUDES(mu_);

  int64_t KeyCapacity() const { return key_capacity_; }
  int64_t GlobalLimit() const { return global_limit_; }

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
  // Drops the least recently used key; true when its window was still running.
  bool evictOldestLocked(Time now) REQUIRES(mu_);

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
// less. A missing clock means the system clock. The key table grows with the keys seen, up to
// key_capacity.
Result<std::unique_ptr<Limiter>> NewLimiter(Duration window, int64_t per_key_limit,
                                            int64_t key_capacity, int64_t global_limit,
                                            Clock clock = nullptr);

// An absent limiter refuses everything.
inline bool Allow(Limiter* limiter, std::string_view key) {
  return limiter != nullptr && limiter->Allow(key);
}

}  // namespace corvanlink::abuse
