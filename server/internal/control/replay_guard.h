#pragma once

// ReplayGuard: remembers accepted nonces per owner for a fixed time and refuses them when they
// come again. Bounded in all and per owner; when full it refuses rather than forgets early.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/duration.h"
#include "platform/sync.h"
#include "platform/time.h"

namespace corvanlink::control {

// What the guard made of a nonce.
enum class ReplayOutcome {
  kAccepted,   // first use: now remembered
  kReplayed,   // remembered already
  kInvalid,    // an empty owner or nonce
  kGuardFull,  // the guard holds its capacity
  kOwnerFull,  // the owner holds its limit
};

class ReplayGuard {
 public:
  ReplayGuard(const ReplayGuard&) = delete;
  ReplayGuard& operator=(const ReplayGuard&) = delete;

  // Remembers the nonce for this owner unless it is a replay, empty, or over a bound. stamped is
  // the time the nonce's proof claims: a proof is fresh while its stamp is within the window of
  // the clock either way, so the nonce is kept until the later of now and stamped, plus the TTL.
  ReplayOutcome Check(std::string_view owner, std::span<const uint8_t> nonce, Time stamped)
      EXCLUDES(mu_);

  // True when Check accepts the nonce.
  bool Use(std::string_view owner, std::span<const uint8_t> nonce, Time stamped) {
    return Check(owner, nonce, stamped) == ReplayOutcome::kAccepted;
  }

  // Number of nonces remembered now.
  size_t Size() EXCLUDES(mu_);

  int64_t Capacity() const { return capacity_; }
  int64_t PerOwnerLimit() const { return per_owner_limit_; }

 private:
  // A nonce is known by two salted 64-bit digests: its owner's and its own (taken over owner and
  // nonce). 16 bytes per record instead of the owner's text and a full digest: memory per
  // nonce is what bounds a guard sized for a large fleet. A false match needs a 64-bit
  // collision within one owner's few thousand nonces, and only refuses that owner's request.
  // Its expiry is kept in its deadline only.
  struct record {
    uint64_t owner;
    uint64_t nonce;
  };
  struct deadline {
    int64_t expires;  // Unix nanoseconds
    uint32_t slot;
  };
  static constexpr uint32_t kNoSlot = UINT32_MAX;

  ReplayGuard(Duration ttl, int64_t capacity, int64_t per_owner_limit, Clock now);
  friend std::unique_ptr<ReplayGuard> NewReplayGuard(Duration, int64_t, int64_t, Clock);

  void pruneExpiredLocked(int64_t now) REQUIRES(mu_);
  // The index position holding this record's slot, or the empty position where it would go.
  size_t probeLocked(uint64_t owner, uint64_t nonce) const REQUIRES(mu_);
  void indexEraseLocked(size_t pos) REQUIRES(mu_);
  void reindexLocked(size_t positions) REQUIRES(mu_);
  uint32_t allocateSlotLocked(const record& r) REQUIRES(mu_);
  // Packs the records densely once most slots are free, so memory follows use down too.
  void compactLocked() REQUIRES(mu_);

  const Duration ttl_;
  const int64_t capacity_;
  const int64_t per_owner_limit_;
  const Clock now_;
  std::array<uint8_t, 32> salt_{};

  Mutex mu_;
  // Records by slot; freed slots are reused. A deque grows in blocks, so it never holds twice
  // what it needs the way a vector does after doubling.
  std::deque<record> slots_ GUARDED_BY(mu_);
  std::vector<uint32_t> free_slots_ GUARDED_BY(mu_);
  // Open addressing with linear probing over slot numbers; a power of two in size, or empty.
  std::vector<uint32_t> index_ GUARDED_BY(mu_);
  size_t live_ GUARDED_BY(mu_) = 0;
  // A binary min-heap of the live records' expiries.
  std::deque<deadline> deadlines_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, uint32_t> per_owner_ GUARDED_BY(mu_);
};

// An empty guard remembering nonces for ttl, at most capacity in all and per_owner_limit per
// owner. A missing clock means the system clock. Memory grows with the nonces held, not with
// capacity.
std::unique_ptr<ReplayGuard> NewReplayGuard(Duration ttl, int64_t capacity, int64_t per_owner_limit,
                                            Clock clock = nullptr);

}  // namespace corvanlink::control
