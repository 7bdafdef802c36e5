#pragma once

// ReplayGuard: remembers accepted nonces per owner for a fixed time and refuses them when they
// come again. Bounded in all and per owner; when full it refuses rather than forgets early.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/crypto.h"
#include "platform/duration.h"
#include "platform/sync.h"
#include "platform/time.h"
#include "server/internal/control/expiry_heap.h"

namespace corvanlink::control {

class ReplayGuard {
 public:
  ReplayGuard(const ReplayGuard&) = delete;
  ReplayGuard& operator=(const ReplayGuard&) = delete;

  // True when the nonce is accepted for the first time for this owner (it is now remembered);
  // false for a replay, an empty owner or nonce, or a full guard. stamped is the time the nonce's
  // proof claims: a proof is fresh while its stamp is within the window of the clock either way,
  // so the nonce is kept until the later of now and stamped, plus the time to live.
  bool Use(std::string_view owner, std::span<const uint8_t> nonce, Time stamped) EXCLUDES(mu_);

  // Number of remembered nonces, expired ones not yet swept included.
  size_t Size() EXCLUDES(mu_);

 private:
  struct replayKey {
    std::string owner;
    crypto::Digest nonce_hash;
    friend bool operator==(const replayKey&, const replayKey&) = default;
  };
  struct replayKeyHash {
    size_t operator()(const replayKey& k) const;
  };
  struct replayRecord {
    replayKey key;
    Time expires;
    int heap_index = -1;
    Time Expiry() const { return expires; }
  };

  ReplayGuard(Duration ttl, int64_t capacity, int64_t per_owner_limit, Clock now);
  friend std::unique_ptr<ReplayGuard> NewReplayGuard(Duration, int64_t, int64_t, Clock);

  void pruneExpiredLocked(Time now) REQUIRES(mu_);
  void removeLocked(replayRecord* record) REQUIRES(mu_);

  const Duration ttl_;
  const int64_t capacity_;
  const int64_t per_owner_limit_;
  const Clock now_;

  Mutex mu_;
  std::unordered_map<replayKey, std::unique_ptr<replayRecord>, replayKeyHash> seen_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int64_t> per_owner_ GUARDED_BY(mu_);
  ExpiryHeap<replayRecord> expirations_ GUARDED_BY(mu_);
};

// An empty guard remembering nonces for ttl, at most capacity in all and per_owner_limit per
// owner. A missing clock means the system clock.
std::unique_ptr<ReplayGuard> NewReplayGuard(Duration ttl, int64_t capacity, int64_t per_owner_limit,
                                            Clock clock = nullptr);

}  // namespace corvanlink::control
