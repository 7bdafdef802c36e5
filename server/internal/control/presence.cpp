#include "server/internal/control/presence.h"

namespace corvanlink::control {

bool PresenceRefreshDue(Time last, Time now) {
  return last.IsZero() || now.Sub(last) >= kPresenceRefreshInterval;
}

}  // namespace corvanlink::control
