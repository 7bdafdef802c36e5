#pragma once

// When a record's last-seen time is worth writing again, and how a presence time is written.

#include <span>
#include <vector>

#include "platform/duration.h"
#include "platform/time.h"
#include "server/internal/control/model.h"
#include "server/internal/control/store.h"

namespace corvanlink::control {

// Polling devices refresh their last-seen times at most this often.
inline constexpr Duration kPresenceRefreshInterval = Duration::Seconds(15);

// True when last is unset (the zero time) or at least kPresenceRefreshInterval before now.
bool PresenceRefreshDue(Time last, Time now);

// The rule of Store::WritePresence for stores that keep their records in memory: applies u to
// the stored records it names, each null when missing: device is u's device, membership the
// membership u names (kMembership), endpoints the device's list (kEndpoint).
void ApplyPresenceUpdate(const PresenceUpdate& u, Device* device, NetworkMembership* membership,
                         std::vector<Endpoint>* endpoints);

// ApplyPresenceUpdate over a store's maps: devices by ID, memberships by (network ID, device ID),
// endpoint lists by device ID.
template <typename Devices, typename Memberships, typename EndpointLists>
void ApplyPresenceUpdates(std::span<const PresenceUpdate> updates, Devices& devices,
                          Memberships& memberships, EndpointLists& endpoints) {
  auto find = [](auto& map, const auto& key) -> decltype(&map.begin()->second) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  };
  for (const PresenceUpdate& u : updates) {
    ApplyPresenceUpdate(
        u, find(devices, u.DeviceID),
        u.Of == PresenceUpdate::Record::kMembership
            ? find(memberships, typename Memberships::key_type(u.NetworkID, u.DeviceID))
            : nullptr,
        u.Of == PresenceUpdate::Record::kEndpoint ? find(endpoints, u.DeviceID) : nullptr);
  }
}

}  // namespace corvanlink::control
