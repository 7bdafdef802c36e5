/*
 * Counts events per key and across all keys in fixed windows. Decide holds the mutex for the whole
 * decision: it restarts the global window if due and refuses at the global limit before touching
 * the table. Otherwise it finds the key or inserts it at the front of the recency list, evicting
 * from the back when the table is full. It then counts the event only if the key's window is under
 * its limit.
 */
#include "server/internal/abuse/limiter.h"

#include "server/internal/abuse/errors.h"

namespace corvanlink::abuse {

Result<std::unique_ptr<Limiter>> NewLimiter(Duration window, int64_t per_key_limit,
                                            int64_t key_capacity, int64_t global_limit,
                                            Clock clock) {
  if (window <= Duration() || per_key_limit <= 0 || key_capacity <= 0) {
    return ErrInvalidLimiterConfig;
  }
  if (!clock) {
    clock = SystemClock();
  }
  return std::unique_ptr<Limiter>(
      new Limiter(window, per_key_limit, key_capacity, global_limit, std::move(clock)));
}

Limiter::Limiter(Duration length, int64_t per_key_limit, int64_t key_capacity, int64_t global_limit,
                 Clock now)
    : window_(length),
      per_key_limit_(per_key_limit),
      key_capacity_(key_capacity),
      global_limit_(global_limit),
      now_(std::move(now)) {}

bool Limiter::expired(const window& w, Time now) const {
  // A clock that went back restarts the window rather than stretching it.
  return w.start.IsZero() || now.Before(w.start) || !now.Before(w.start.Add(window_));
}

Decision Limiter::Decide(std::string_view key) {
  Decision d;
  if (key.empty()) {
    return d;
  }
  Time now = now_();
  MutexLock lock(mu_);
  if (expired(global_window_, now)) {
    global_window_ = {now, 0};
  }
  // Returning here means the key is neither entered nor made recent.
  if (global_window_.count >= global_limit_) {
    d.GlobalLimitReached = true;
    return d;
  }
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // splice moves the node without copying it, so the iterator in the map and the string_view key
    // into the node both stay valid.
    recency_.splice(recency_.begin(), recency_, it->second);
  } else {
    // Evicting before the insert keeps the table at most key_capacity entries.
    if (static_cast<int64_t>(entries_.size()) >= key_capacity_) {
      d.EvictedActiveKey = evictOldestLocked(now);
    }
    recency_.push_front(entry{std::string(key), {now, 0}});
    // The map key views the string inside the new list node, so that node must exist before the
    // emplace.
    it = entries_.emplace(recency_.front().key, recency_.begin()).first;
  }
  window& w = it->second->win;
  if (expired(w, now)) {
    w = {now, 0};
  }
  if (w.count < per_key_limit_) {
    ++w.count;
    ++global_window_.count;
    d.Allowed = true;
  }
  return d;
}

size_t Limiter::KeyCount() {
  MutexLock lock(mu_);
  return entries_.size();
}

bool Limiter::evictOldestLocked(Time now) {
  if (recency_.empty()) {
    return false;
  }
  const bool active = !expired(recency_.back().win, now);
  // The map entry goes first, while the string it views is still alive in the list node.
  entries_.erase(recency_.back().key);
  recency_.pop_back();
  return active;
}

}  // namespace corvanlink::abuse
