// MemoryStore's batched presence write.

#include "server/internal/control/memory_store.h"
#include "server/internal/control/presence.h"

namespace corvanlink::control {

Status MemoryStore::WritePresence(const Context&, std::span<const PresenceUpdate> updates) {
  // Exclusive lock: one batch may touch devices, memberships and endpoints, and readers must not
  // see it half applied.
  WriterLock lock(mu_);
  ApplyPresenceUpdates(updates, devices_, memberships_, endpoints_);
  return OkStatus();
}

}  // namespace corvanlink::control
