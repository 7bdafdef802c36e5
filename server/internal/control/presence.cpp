/*
 * Decides when a polled record's last-seen time is worth writing again, and applies one queued
 * presence update to the device, membership or endpoints it names. Times only ever move forward,
 * and a blocked or missing device leaves everything unchanged.
 */
#include "server/internal/control/presence.h"

namespace corvanlink::control {
namespace {

// Presence times only move forward: a later time written meanwhile (by a join, or by another
// process) stays.
void raise(Time& stored, Time at) {
  if (stored.Before(at)) {
    stored = at.UTC();
  }
}

}  // namespace

bool PresenceRefreshDue(Time last, Time now) {
  // A zero last means never written, so the first sighting is always due; a now earlier than last
  // gives a negative difference and is never due.
  return last.IsZero() || now.Sub(last) >= kPresenceRefreshInterval;
}

void ApplyPresenceUpdate(const PresenceUpdate& u, Device* device, NetworkMembership* membership,
                         std::vector<Endpoint>* endpoints) {
  if (device == nullptr || device->Blocked()) {
    return;
  }
  switch (u.Of) {
    case PresenceUpdate::Record::kDevice:
      raise(device->LastSeenAt, u.At);
      return;
    case PresenceUpdate::Record::kMembership:
      if (membership != nullptr) {
        raise(membership->LastSeenAt, u.At);
      }
      return;
    case PresenceUpdate::Record::kEndpoint:
      if (endpoints == nullptr) {
        return;
      }
      for (Endpoint& e : *endpoints) {
        // Address and source must both match; every matching endpoint is raised, and an update
        // naming no listed endpoint changes nothing.
        if (e.Addr == u.Addr && e.Source == u.Source) {
          raise(e.UpdatedAt, u.At);
        }
      }
      return;
  }
}

}  // namespace corvanlink::control
