// The state's batched presence write.

#include "server/internal/control/presence.h"
#include "server/internal/filestore/state.h"

namespace corvanlink::filestore {

Status State::WritePresence(std::span<const control::PresenceUpdate> updates) {
  control::ApplyPresenceUpdates(updates, devices_, memberships_, endpoints_);
  return OkStatus();
}

}  // namespace corvanlink::filestore
