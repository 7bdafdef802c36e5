#pragma once

// When a record's last-seen time is worth writing again, and how a presence time is written.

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

// The rule of Store::WritePresence: applies u to the stored records it names, each null when
// missing: device is u's device, membership the membership u names (kMembership), endpoints the
// device's list (kEndpoint).
void ApplyPresenceUpdate(const PresenceUpdate& u, Device* device, NetworkMembership* membership,
                         std::vector<Endpoint>* endpoints);

}  // namespace corvanlink::control
