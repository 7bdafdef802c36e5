#pragma once

// When a record's last-seen time is worth writing again.

#include "platform/duration.h"
#include "platform/time.h"

namespace corvanlink::control {

// Polling devices refresh their last-seen times at most this often.
inline constexpr Duration kPresenceRefreshInterval = Duration::Seconds(15);

// True when last is unset (the zero time) or at least kPresenceRefreshInterval before now.
bool PresenceRefreshDue(Time last, Time now);

}  // namespace corvanlink::control
