#include "server/internal/control/replay_guard.h"

#include <functional>

#include "server/internal/control/digest_key.h"

namespace corvanlink::control {

std::unique_ptr<ReplayGuard> NewReplayGuard(Duration ttl, int64_t capacity, int64_t per_owner_limit,
                                            Clock clock) {
  if (!clock) {
    clock = SystemClock();
  }
  return std::unique_ptr<ReplayGuard>(
      new ReplayGuard(ttl, capacity, per_owner_limit, std::move(clock)));
}

ReplayGuard::ReplayGuard(Duration ttl, int64_t capacity, int64_t per_owner_limit, Clock now)
    : ttl_(ttl), capacity_(capacity), per_owner_limit_(per_owner_limit), now_(std::move(now)) {}

size_t ReplayGuard::replayKeyHash::operator()(const replayKey& k) const {
  return std::hash<std::string>{}(k.owner) ^ DigestHash {}(k.nonce_hash);
}

bool ReplayGuard::Use(std::string_view owner, std::span<const uint8_t> nonce, Time stamped) {
  if (owner.empty() || nonce.empty()) {
    return false;
  }
  Time now = now_();
  replayKey key{std::string(owner), crypto::Sha256Sum(nonce)};

  MutexLock lock(mu_);
  pruneExpiredLocked(now);
  // After the sweep every remembered key is still within its lifetime.
  if (seen_.contains(key)) {
    return false;
  }
  auto count = per_owner_.find(key.owner);
  int64_t held = count == per_owner_.end() ? 0 : count->second;
  if (static_cast<int64_t>(seen_.size()) >= capacity_ || held >= per_owner_limit_) {
    return false;
  }
  auto record = std::make_unique<replayRecord>();
  record->key = key;
  record->expires = (stamped.After(now) ? stamped : now).Add(ttl_);
  replayRecord* r = record.get();
  seen_.emplace(std::move(key), std::move(record));
  ++per_owner_[r->key.owner];
  expirations_.Push(r);
  return true;
}

size_t ReplayGuard::Size() {
  MutexLock lock(mu_);
  return seen_.size();
}

void ReplayGuard::pruneExpiredLocked(Time now) {
  while (!expirations_.empty() && !expirations_.Front()->Expiry().After(now)) {
    removeLocked(expirations_.Front());
  }
}

void ReplayGuard::removeLocked(replayRecord* record) {
  auto it = seen_.find(record->key);
  if (it == seen_.end() || it->second.get() != record) {
    return;
  }
  auto count = per_owner_.find(record->key.owner);
  if (count != per_owner_.end() && --count->second < 1) {
    per_owner_.erase(count);
  }
  expirations_.Remove(record);
  seen_.erase(it);  // frees the record
}

}  // namespace corvanlink::control
