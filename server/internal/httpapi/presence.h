#pragma once

// The presence lock set: serialises the last-seen refreshes of one device (and its memberships)
// so that concurrent requests write at most once per interval.

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/sync.h"

namespace corvanlink::httpapi {

class presenceLockSet {
 public:
  static constexpr size_t kShards = 64;

  class SCOPED_CAPABILITY guard {
   public:
    explicit guard(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
    ~guard() RELEASE() { mu_.Unlock(); }
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;

   private:
    Mutex& mu_;
  };

  // The shard of a key: the lowest 6 bits of the 32-bit FNV-1a hash of its bytes.
  static size_t shardOf(std::string_view key);

  // Holds the key's shard until the returned guard goes.
  Mutex& shard(std::string_view key) { return shards_[shardOf(key)]; }

 private:
  std::array<Mutex, kShards> shards_;
};

}  // namespace corvanlink::httpapi
