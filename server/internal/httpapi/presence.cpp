#include "server/internal/httpapi/presence.h"

#include "server/internal/control/errors.h"
#include "server/internal/control/presence.h"
#include "server/internal/httpapi/server.h"

namespace corvanlink::httpapi {

size_t presenceLockSet::shardOf(std::string_view key) {
  uint32_t h = 0x811C9DC5u;
  for (char c : key) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x01000193u;
  }
  return h & (kShards - 1);
}

Result<control::Device> Server::refreshDevicePresence(const Context& ctx,
                                                      const control::Device& d) {
  const Time now = nowUTC();
  // Most requests stop here, with no store access: the record the pipeline read is recent.
  if (!control::PresenceRefreshDue(d.LastSeenAt, now)) {
    return d;
  }
  presenceLockSet::guard lock(presenceLocks_.shard(d.ID));
  Result<control::Device> stored = store_->DeviceByID(ctx, d.ID);
  if (!stored.ok()) {
    return stored.error();
  }
  if (stored->Blocked()) {
    return control::ErrForbidden;
  }
  // Checked again under the lock: a concurrent request of the device may have written already.
  if (control::PresenceRefreshDue(stored->LastSeenAt, now)) {
    const Time at = now.Truncate(Duration::Microseconds(1));
    if (Status st = store_->UpdateDeviceSeen(ctx, d.ID, at); !st.ok()) {
      return st.error();
    }
    stored->LastSeenAt = at;
  }
  return stored;
}

Result<control::NetworkMembership> Server::refreshMembershipPresence(
    const Context& ctx, const control::NetworkMembership& m) {
  const Time now = nowUTC();
  if (!control::PresenceRefreshDue(m.LastSeenAt, now)) {
    return m;
  }
  presenceLockSet::guard lock(presenceLocks_.shard(m.DeviceID));
  return store_->UpdateNetworkMembership(ctx, m.NetworkID, m.DeviceID,
                          [&](control::NetworkMembership& stored) -> Result<bool> {
                            // Checked again: a concurrent request may have written already.
                            if (!control::PresenceRefreshDue(stored.LastSeenAt, now)) {
                              return false;
                            }
                            stored.LastSeenAt = now.Truncate(Duration::Microseconds(1));
                            return true;
                          });
}

}  // namespace corvanlink::httpapi
