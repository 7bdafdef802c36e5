#include "server/internal/control/replay_guard.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/crypto.h"

namespace corvanlink::control {
namespace {

constexpr size_t kMinIndexSize = 16;

uint64_t first64(const crypto::Digest& d) {
  uint64_t v = 0;
  std::memcpy(&v, d.data(), sizeof(v));
  return v;
}

// Min-heap order for std::push_heap and friends, which build max-heaps.
bool laterDeadline(const auto& a, const auto& b) { return a.expires > b.expires; }

}  // namespace

std::unique_ptr<ReplayGuard> NewReplayGuard(Duration ttl, int64_t capacity, int64_t per_owner_limit,
                                            Clock clock) {
  if (!clock) {
    clock = SystemClock();
  }
  return std::unique_ptr<ReplayGuard>(
      new ReplayGuard(ttl, capacity, per_owner_limit, std::move(clock)));
}

ReplayGuard::ReplayGuard(Duration ttl, int64_t capacity, int64_t per_owner_limit, Clock now)
    : ttl_(ttl), capacity_(capacity), per_owner_limit_(per_owner_limit), now_(std::move(now)) {
  // Salted digests keep anyone from choosing nonces that collide. Without randomness the digests
  // are still SHA-256, just predictable; a collision refuses only its owner's own request.
  (void)crypto::RandomBytes(salt_);
}

ReplayOutcome ReplayGuard::Check(std::string_view owner, std::span<const uint8_t> nonce,
                                 Time stamped) {
  if (owner.empty() || nonce.empty()) {
    return ReplayOutcome::kInvalid;
  }
  const Time now = now_();
  const char zero = '\0';
  crypto::Sha256 owner_hash;
  owner_hash.Update(crypto::Bytes(salt_)).Update(owner);
  const uint64_t owner_tag = first64(owner_hash.Final());
  crypto::Sha256 nonce_hash;
  nonce_hash.Update(crypto::Bytes(salt_))
      .Update(owner)
      .Update(std::string_view(&zero, 1))
      .Update(crypto::Bytes(nonce));
  const uint64_t nonce_tag = first64(nonce_hash.Final());
  const int64_t expires = (stamped.After(now) ? stamped : now).Add(ttl_).UnixNano();
  const int64_t now_ns = now.UnixNano();

  MutexLock lock(mu_);
  pruneExpiredLocked(now_ns);
  // After the sweep every remembered record is still within its lifetime.
  if (!index_.empty() && index_[probeLocked(owner_tag, nonce_tag)] != kNoSlot) {
    return ReplayOutcome::kReplayed;
  }
  if (static_cast<int64_t>(live_) >= capacity_) {
    return ReplayOutcome::kGuardFull;
  }
  auto count = per_owner_.find(owner_tag);
  if (count != per_owner_.end() && static_cast<int64_t>(count->second) >= per_owner_limit_) {
    return ReplayOutcome::kOwnerFull;
  }
  // Keep the index at most three quarters full.
  if ((live_ + 1) * 4 > index_.size() * 3) {
    reindexLocked(std::max(kMinIndexSize, index_.size() * 2));
  }
  const uint32_t slot = allocateSlotLocked({owner_tag, nonce_tag});
  index_[probeLocked(owner_tag, nonce_tag)] = slot;
  ++live_;
  ++per_owner_[owner_tag];
  deadlines_.push_back({expires, slot});
  std::push_heap(deadlines_.begin(), deadlines_.end(), laterDeadline<deadline, deadline>);
  return ReplayOutcome::kAccepted;
}

size_t ReplayGuard::Size() {
  const int64_t now = now_().UnixNano();
  MutexLock lock(mu_);
  pruneExpiredLocked(now);
  return live_;
}

void ReplayGuard::pruneExpiredLocked(int64_t now) {
  bool removed = false;
  while (!deadlines_.empty() && deadlines_.front().expires <= now) {
    const uint32_t slot = deadlines_.front().slot;
    std::pop_heap(deadlines_.begin(), deadlines_.end(), laterDeadline<deadline, deadline>);
    deadlines_.pop_back();
    const record& r = slots_[slot];
    indexEraseLocked(probeLocked(r.owner, r.nonce));
    auto count = per_owner_.find(r.owner);
    if (count != per_owner_.end() && --count->second < 1) {
      per_owner_.erase(count);
    }
    free_slots_.push_back(slot);
    --live_;
    removed = true;
  }
  if (!removed) {
    return;
  }
  if (live_ * 8 < index_.size() && index_.size() > kMinIndexSize) {
    reindexLocked(std::max(kMinIndexSize, index_.size() / 4));
  }
  if (live_ * 4 < slots_.size()) {
    compactLocked();
  }
}

size_t ReplayGuard::probeLocked(uint64_t owner, uint64_t nonce) const {
  // The nonce digest is uniform already, so its low bits pick the position.
  const size_t mask = index_.size() - 1;
  size_t pos = static_cast<size_t>(nonce) & mask;
  while (index_[pos] != kNoSlot) {
    const record& r = slots_[index_[pos]];
    if (r.nonce == nonce && r.owner == owner) {
      return pos;
    }
    pos = (pos + 1) & mask;
  }
  return pos;
}

void ReplayGuard::indexEraseLocked(size_t pos) {
  // Backward-shift deletion: no tombstones, so probes stay short however long the guard runs.
  const size_t mask = index_.size() - 1;
  size_t hole = pos;
  size_t next = (pos + 1) & mask;
  while (index_[next] != kNoSlot) {
    const size_t home = static_cast<size_t>(slots_[index_[next]].nonce) & mask;
    // The entry at next may fill the hole unless its home lies cyclically in (hole, next].
    const bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (!stays) {
      index_[hole] = index_[next];
      hole = next;
    }
    next = (next + 1) & mask;
  }
  index_[hole] = kNoSlot;
}

void ReplayGuard::reindexLocked(size_t positions) {
  std::vector<uint32_t> old = std::move(index_);
  index_.assign(positions, kNoSlot);
  for (uint32_t slot : old) {
    if (slot != kNoSlot) {
      const record& r = slots_[slot];
      index_[probeLocked(r.owner, r.nonce)] = slot;
    }
  }
}

uint32_t ReplayGuard::allocateSlotLocked(const record& r) {
  if (!free_slots_.empty()) {
    const uint32_t slot = free_slots_.back();
    free_slots_.pop_back();
    slots_[slot] = r;
    return slot;
  }
  slots_.push_back(r);
  return static_cast<uint32_t>(slots_.size() - 1);
}

void ReplayGuard::compactLocked() {
  // Every live record has exactly one deadline: renumber slots in heap order.
  std::deque<record> packed;
  for (deadline& d : deadlines_) {
    packed.push_back(slots_[d.slot]);
    d.slot = static_cast<uint32_t>(packed.size() - 1);
  }
  slots_ = std::move(packed);
  free_slots_ = std::vector<uint32_t>();
  std::fill(index_.begin(), index_.end(), kNoSlot);
  for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
    index_[probeLocked(slots_[slot].owner, slots_[slot].nonce)] = slot;
  }
}

}  // namespace corvanlink::control
