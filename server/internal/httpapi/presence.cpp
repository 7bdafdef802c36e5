#include "server/internal/httpapi/presence.h"

#include <algorithm>

#include "server/internal/control/errors.h"
#include "server/internal/control/presence.h"

namespace corvanlink::httpapi {

size_t presenceLockSet::shardOf(std::string_view key) {
  uint32_t h = 0x811C9DC5u;
  for (char c : key) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x01000193u;
  }
  return h & (kShards - 1);
}

Result<control::Device> Presence::RefreshDevice(const Context& ctx, const control::Device& d) {
  const Time now = now_().UTC();
  // Most requests stop here, with no store access: the record the pipeline read is recent.
  if (!control::PresenceRefreshDue(d.LastSeenAt, now)) {
    return d;
  }
  presenceLockSet::guard lock(locks_.shard(d.ID));
  Result<control::Device> stored = store_.DeviceByID(ctx, d.ID);
  if (!stored.ok()) {
    return stored.error();
  }
  if (stored->Blocked()) {
    return control::ErrForbidden;
  }
  // Checked again under the lock: a concurrent request of the device may have written (or
  // queued: the read shows pending times) already.
  if (control::PresenceRefreshDue(stored->LastSeenAt, now)) {
    const Time at = now.Truncate(Duration::Microseconds(1));
    if (writer_ != nullptr) {
      writer_->DeviceSeen(d.ID, at);
    } else if (Status st = store_.UpdateDeviceSeen(ctx, d.ID, at); !st.ok()) {
      return st.error();
    }
    stored->LastSeenAt = at;
  }
  return stored;
}

Result<control::NetworkMembership> Presence::RefreshMembership(
    const Context& ctx, const control::NetworkMembership& m) {
  const Time now = now_().UTC();
  if (!control::PresenceRefreshDue(m.LastSeenAt, now)) {
    return m;
  }
  presenceLockSet::guard lock(locks_.shard(m.DeviceID));
  if (writer_ != nullptr) {
    // Only the time changes, so the writer's conditional write needs no record to write back.
    Result<control::NetworkMembership> stored =
        store_.NetworkMembership(ctx, m.NetworkID, m.DeviceID);
    if (stored.ok() && control::PresenceRefreshDue(stored->LastSeenAt, now)) {
      stored->LastSeenAt = now.Truncate(Duration::Microseconds(1));
      writer_->MembershipSeen(m.NetworkID, m.DeviceID, stored->LastSeenAt);
    }
    return stored;
  }
  return store_.UpdateNetworkMembership(
      ctx, m.NetworkID, m.DeviceID, [&](control::NetworkMembership& stored) -> Result<bool> {
        // Checked again: a concurrent request may have written already.
        if (!control::PresenceRefreshDue(stored.LastSeenAt, now)) {
          return false;
        }
        stored.LastSeenAt = now.Truncate(Duration::Microseconds(1));
        return true;
      });
}

namespace {

// True when the report names the same addresses and sources, in the same order, as stored.
bool sameEndpointList(const std::vector<control::Endpoint>& stored,
                      const std::vector<control::Endpoint>& reported) {
  return std::equal(stored.begin(), stored.end(), reported.begin(), reported.end(),
                    [](const control::Endpoint& a, const control::Endpoint& b) {
                      return a.Addr == b.Addr && a.Source == b.Source;
                    });
}

}  // namespace

Status Presence::StoreEndpoints(const Context& ctx, std::string_view device_id,
                                const std::vector<control::Endpoint>& endpoints) {
  // An empty report has no times to refresh; it is stored, and refused for a blocked device.
  if (writer_ == nullptr || endpoints.empty()) {
    return store_.ReplaceEndpoints(ctx, device_id, endpoints);
  }
  // Held from the comparison to the write, so that the device's concurrent reports do not pass
  // each other between the two.
  presenceLockSet::guard lock(locks_.shard(device_id));
  Result<std::vector<control::Endpoint>> stored = store_.Endpoints(ctx, device_id);
  if (!stored.ok()) {
    return stored.error();
  }
  if (sameEndpointList(*stored, endpoints)) {
    writer_->EndpointsSeen(device_id, endpoints);
    return OkStatus();
  }
  return store_.ReplaceEndpoints(ctx, device_id, endpoints);
}

}  // namespace corvanlink::httpapi
