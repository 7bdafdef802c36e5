#pragma once

// Presence: the last-seen times of devices, memberships and endpoints, refreshed at most once per
// interval, and the lock set that serialises one device's refreshes with its other writes.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/sync.h"
#include "platform/time.h"
#include "server/internal/control/model.h"
#include "server/internal/control/presence_writer.h"
#include "server/internal/control/store.h"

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

class Presence {
 public:
  // writer null: each due time is written at once.
  Presence(control::Store& store, control::PresenceWriter* writer, Clock now)
      : store_(store), writer_(writer), now_(std::move(now)) {}

  // The device with a current last-seen time. ErrForbidden: blocked; ErrNotFound: gone.
  Result<control::Device> RefreshDevice(const Context& ctx, const control::Device& d);
  Result<control::NetworkMembership> RefreshMembership(const Context& ctx,
                                                       const control::NetworkMembership& m);

  // Stores the device's reported endpoints: a list that repeats the stored one exactly only
  // refreshes its times, which are batched like the other presence times when a writer is set.
  Status StoreEndpoints(const Context& ctx, std::string_view device_id,
                        const std::vector<control::Endpoint>& endpoints);

  // A change of the device's memberships holds this, so that the device's refreshes come wholly
  // before or after it.
  Mutex& DeviceLock(std::string_view device_id) { return locks_.shard(device_id); }

 private:
  control::Store& store_;
  control::PresenceWriter* writer_;
  Clock now_;
  presenceLockSet locks_;
};

}  // namespace corvanlink::httpapi
