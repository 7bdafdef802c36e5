/*
 * Carries out device, endpoint, network and membership operations as callbacks over Records. Each
 * callback runs inside the Engine's read or write, and its typed result is carried back out.
 * Shared lookups turn a missing record into ErrNotFound and a blocked device into ErrForbidden.
 * Every membership write goes through prepareMembership, which fills defaults, applies the member
 * limit to new members and settles the virtual address before anything is written. Removing a
 * network or membership, or unblocking a device, deletes a device left with no membership unless
 * it is blocked. RepairVirtualIPs works on a Records directly rather than through an Engine.
 */
#include "server/internal/control/engine.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_set>

#include "platform/strings.h"
#include "server/internal/control/errors.h"
#include "server/internal/control/network_join_proof.h"
#include "server/internal/control/network_policy.h"
#include "server/internal/control/presence.h"
#include "server/internal/control/virtual_ipv4.h"
#include "server/internal/identity/identity.h"

namespace corvanlink::control {
namespace {

// --- lookups that refuse what they do not find ---

// The record found, ErrNotFound for none, or the backend's error.
template <typename T>
Result<T> orNotFound(Result<std::optional<T>> found) {
  // A backend failure passes through unchanged and an empty optional becomes ErrNotFound, so
  // callers only tell these apart by error.
  if (!found) {
    return found.error();
  }
  if (!*found) {
    return ErrNotFound;
  }
  return std::move(**found);
}

Result<Network> requireNetwork(Records& r, std::string_view id) {
  return orNotFound(r.FindNetwork(id));
}

Result<Device> requireDevice(Records& r, std::string_view id) {
  return orNotFound(r.FindDevice(id));
}

// The device, which must exist and not be blocked.
Result<Device> requireActiveDevice(Records& r, std::string_view id) {
  // A failed lookup, whether ErrNotFound or a backend error, is returned as it is. Only a device
  // that exists and is blocked becomes ErrForbidden.
  auto d = requireDevice(r, id);
  if (d && d->Blocked()) {
    return ErrForbidden;
  }
  return d;
}

Result<control::NetworkMembership> requireMembership(Records& r, std::string_view network_id,
                                                     std::string_view device_id) {
  return orNotFound(r.FindMembership(network_id, device_id));
}

// The membership of an active device in an existing network, checked in that order.
Result<control::NetworkMembership> activeMembership(Records& r, std::string_view network_id,
                                                    std::string_view device_id) {
  // So a missing network reports ErrNotFound even when the device is also missing or blocked.
  if (auto n = requireNetwork(r, network_id); !n) {
    return n.error();
  }
  if (auto d = requireActiveDevice(r, device_id); !d) {
    return d.error();
  }
  return requireMembership(r, network_id, device_id);
}

// ErrNetworkAlreadyExists when a network other than id (any network when id is empty) is found.
Status refuseTaken(const Result<std::optional<Network>>& found, std::string_view id) {
  if (!found) {
    return found.error();
  }
  // Finding no network, or finding the record itself when a rename passes its own ID, is accepted.
  if (*found && (*found)->ID != id) {
    return ErrNetworkAlreadyExists;
  }
  return OkStatus();
}

// --- memberships ---

// The membership as an upsert stores it, or the reason it cannot be; changes nothing.
Result<control::NetworkMembership> prepareMembership(Records& r, const Network& network,
                                                     control::NetworkMembership m) {
  // An empty role or state falls back to member and active.
  if (m.Role.empty()) {
    m.Role = kMembershipRoleMember;
  }
  if (m.State.empty()) {
    m.State = kMembershipStateActive;
  }
  auto existing = r.FindMembership(m.NetworkID, m.DeviceID);
  if (!existing) {
    return existing.error();
  }
  // Only a device that is not yet a member is counted against the limit. With MemberLimit 10 and
  // 10 members, a new device is refused, while an existing member's update passes.
  if (!*existing) {
    auto count = r.CountMemberships(network.ID);
    if (!count) {
      return count.error();
    }
    if (*count >= network.MemberLimit) {
      return ErrNetworkMemberLimitReached;
    }
  }
  // A caller that leaves JoinedAt zero keeps the time first recorded.
  if (*existing && !(*existing)->JoinedAt.IsZero() && m.JoinedAt.IsZero()) {
    m.JoinedAt = (*existing)->JoinedAt;
  }
  // A requested address is kept only if UsableVirtualIPv4 accepts it for the range and no other
  // device holds it. The kept form is the one that call returns, which may differ from the input.
  // Otherwise it is cleared and an address is chosen below.
  if (!m.VirtualIP.empty()) {
    auto usable = UsableVirtualIPv4(m.VirtualIP, network.VirtualIPv4CIDR);
    bool keep = usable.has_value();
    if (keep) {
      auto holder = r.FindVirtualIPHolder(network.ID, *usable);
      if (!holder) {
        return holder.error();
      }
      keep = !*holder || **holder == m.DeviceID;
    }
    m.VirtualIP = keep ? std::move(*usable) : std::string();
  }
  if (!m.VirtualIP.empty()) {
    return m;
  }
  // With no usable request, the device's current address is reused while it still lies in the
  // network's range.
  if (*existing && !(*existing)->VirtualIP.empty() &&
      VirtualIPv4InCIDR((*existing)->VirtualIP, network.VirtualIPv4CIDR)) {
    m.VirtualIP = (*existing)->VirtualIP;
    return m;
  }
  // The device's own entry is left out of taken, so its old address does not block the choice. The
  // allocator also gets the network and device IDs.
  auto members = r.MembershipsOfNetwork(network.ID);
  if (!members) {
    return members.error();
  }
  std::unordered_set<std::string> taken;
  for (const control::NetworkMembership& other : *members) {
    if (other.DeviceID != m.DeviceID &&
        VirtualIPv4InCIDR(other.VirtualIP, network.VirtualIPv4CIDR)) {
      taken.insert(other.VirtualIP);
    }
  }
  auto ip = AllocateVirtualIPv4InCIDR(network.VirtualIPv4CIDR, network.ID, m.DeviceID, taken);
  if (!ip) {
    return ip.error();
  }
  m.VirtualIP = std::move(*ip);
  return m;
}

Result<control::NetworkMembership> upsertMembership(Records& r, const Network& network,
                                                    const control::NetworkMembership& m) {
  // A refusal from preparation returns before PutMembership, so nothing is written. The returned
  // value is the prepared form, with defaults and address filled.
  auto prepared = prepareMembership(r, network, m);
  if (!prepared) {
    return prepared;
  }
  if (Status st = r.PutMembership(*prepared); !st) {
    return st.error();
  }
  return prepared;
}

// Deletes the device, with its endpoints, when it exists, is not blocked and has no membership
// left.
Status pruneUnblockedOrphan(Records& r, std::string_view device_id) {
  // A missing device is not an error, and a blocked device is always kept, so its block outlives
  // its memberships.
  auto d = r.FindDevice(device_id);
  if (!d) {
    return d.error();
  }
  if (!*d || (*d)->Blocked()) {
    return OkStatus();
  }
  auto memberships = r.MembershipsOfDevice(device_id);
  if (!memberships) {
    return memberships.error();
  }
  return memberships->empty() ? r.DeleteDevice(device_id) : OkStatus();
}

bool byDeviceID(const NetworkPeer& a, const NetworkPeer& b) { return a.Device.ID < b.Device.ID; }

}  // namespace

// --- plumbing ---

template <typename T, typename F>
Result<T> Engine::reading(const Context& ctx, ReadKind kind, F f) {
  // out is filled whenever the callback runs. A callback failure is handed to read as a Status, so
  // the backend sees it, and the same error comes back through st. *out is only read once st is
  // ok.
  std::optional<Result<T>> out;
  Status st = read(ctx, kind, [&](Records& r) -> Status {
    out.emplace(f(r));
    return out->ok() ? OkStatus() : Status(out->error());
  });
  if (!st) {
    return st.error();
  }
  return std::move(*out);
}

template <typename T, typename F>
Result<T> Engine::writing(const Context& ctx, F f) {
  // The same pattern as reading, over write.
  std::optional<Result<T>> out;
  Status st = write(ctx, [&](Records& r) -> Status {
    out.emplace(f(r));
    return out->ok() ? OkStatus() : Status(out->error());
  });
  if (!st) {
    return st.error();
  }
  return std::move(*out);
}

// Always ErrNotOffered for any network.
Result<uint64_t> Engine::NetworkRevision(const Context&, std::string_view) { return ErrNotOffered; }

// --- devices ---

Result<Device> Engine::CreateDevice(const Context& ctx, const Device& device) {
  // Checked before the write opens: the ID must be the one derived from the public key, or
  // ErrInvalidDeviceID.
  auto derived = identity::DeriveDeviceID(device.PublicKey);
  if (!derived) {
    return derived.error();
  }
  if (*derived != device.ID) {
    return identity::ErrInvalidDeviceID;
  }
  return writing<Device>(ctx, [&](Records& r) -> Result<Device> {
    // Both the ID and the key are looked up, and a hit on either refuses with ErrForbidden, so
    // neither can be reused by a second device.
    auto known = r.FindDevice(device.ID);
    if (!known) {
      return known.error();
    }
    auto owner = r.FindDeviceByPublicKey(device.PublicKey);
    if (!owner) {
      return owner.error();
    }
    // The same refusal as a join with an identifier or key that is already known.
    if (*known || *owner) {
      return ErrForbidden;
    }
    if (Status st = r.PutDevice(device); !st) {
      return st.error();
    }
    return device;
  });
}

Result<Device> Engine::DeviceByID(const Context& ctx, std::string_view device_id) {
  return reading<Device>(ctx, ReadKind::kPoint,
                         [&](Records& r) { return requireDevice(r, device_id); });
}

Result<Device> Engine::DeviceByPublicKey(const Context& ctx, std::span<const uint8_t> public_key) {
  return reading<Device>(ctx, ReadKind::kPoint, [&](Records& r) {
    return orNotFound(r.FindDeviceByPublicKey(public_key));
  });
}

Result<std::vector<Device>> Engine::Devices(const Context& ctx) {
  return reading<std::vector<Device>>(ctx, ReadKind::kPoint, [&](Records& r) {
    auto all = r.AllDevices();
    if (all) {
      // Ties on name are broken by ID, so the order is the same on every call.
      std::sort(all->begin(), all->end(), [](const Device& a, const Device& b) {
        return std::tie(a.Name, a.ID) < std::tie(b.Name, b.ID);
      });
    }
    return all;
  });
}

Result<Device> Engine::RenameDevice(const Context& ctx, std::string_view device_id,
                                    std::string_view name) {
  return writing<Device>(ctx, [&](Records& r) -> Result<Device> {
    // Uses requireDevice, so a blocked device can still be renamed. The name is stored as given,
    // with no normalising.
    auto d = requireDevice(r, device_id);
    if (!d) {
      return d;
    }
    d->Name = std::string(name);
    if (Status st = r.PutDevice(*d); !st) {
      return st.error();
    }
    return d;
  });
}

Status Engine::UpdateDeviceSeen(const Context& ctx, std::string_view device_id, Time at) {
  return writing<void>(ctx, [&](Records& r) -> Status {
    // A blocked device is refused with ErrForbidden, so its last-seen time stops moving.
    auto d = requireActiveDevice(r, device_id);
    if (!d) {
      return d.error();
    }
    d->LastSeenAt = at.UTC();
    return r.PutDevice(*d);
  });
}

Status Engine::BlockDevice(const Context& ctx, std::string_view device_id, Time at) {
  return writing<void>(ctx, [&](Records& r) -> Status {
    auto d = requireDevice(r, device_id);
    if (!d) {
      return d.error();
    }
    // Memberships are read before any write. Blocking then clears the endpoints and sets every
    // membership to blocked with AutoConnect off. Blocking an already blocked device again
    // replaces BlockedAt.
    auto memberships = r.MembershipsOfDevice(device_id);
    if (!memberships) {
      return memberships.error();
    }
    d->BlockedAt = at.UTC();
    if (Status st = r.PutDevice(*d); !st) {
      return st;
    }
    if (Status st = r.PutEndpoints(device_id, {}); !st) {
      return st;
    }
    for (control::NetworkMembership& m : *memberships) {
      m.State = kMembershipStateBlocked;
      m.AutoConnect = false;
      if (Status st = r.PutMembership(m); !st) {
        return st;
      }
    }
    return OkStatus();
  });
}

Status Engine::UnblockDevice(const Context& ctx, std::string_view device_id) {
  return writing<void>(ctx, [&](Records& r) -> Status {
    auto d = requireDevice(r, device_id);
    if (!d) {
      return d.error();
    }
    // Memberships keep the blocked state and AutoConnect off set by BlockDevice. A device with no
    // membership left is deleted at once.
    d->BlockedAt.reset();
    if (Status st = r.PutDevice(*d); !st) {
      return st;
    }
    return pruneUnblockedOrphan(r, device_id);
  });
}

// --- endpoints ---

Status Engine::ReplaceEndpoints(const Context& ctx, std::string_view device_id,
                                const std::vector<Endpoint>& endpoints) {
  return writing<void>(ctx, [&](Records& r) -> Status {
    // A blocked device may not publish endpoints.
    if (auto d = requireActiveDevice(r, device_id); !d) {
      return d.error();
    }
    return r.PutEndpoints(device_id, endpoints);
  });
}

Result<std::vector<Endpoint>> Engine::Endpoints(const Context& ctx, std::string_view device_id) {
  return reading<std::vector<Endpoint>>(ctx, ReadKind::kSnapshot,
                                        [&](Records& r) -> Result<std::vector<Endpoint>> {
                                          // A blocked device's endpoints are refused with
                                          // ErrForbidden, not returned empty.
                                          if (auto d = requireActiveDevice(r, device_id); !d) {
                                            return d.error();
                                          }
                                          return r.FindEndpoints(device_id);
                                        });
}

// --- networks ---

Result<Network> Engine::CreateNetwork(const Context& ctx, const Network& network) {
  // The checks run in order: ID taken, name normalised, name taken, join proof normalised,
  // selector taken, policy normalised. The first failure returns before PutNetwork. The stored and
  // returned network is the fully normalised one.
  return writing<Network>(ctx, [&](Records& r) -> Result<Network> {
    if (Status st = refuseTaken(r.FindNetwork(network.ID), ""); !st) {
      return st.error();
    }
    auto name = NormalizeNetworkName(network.Name);
    if (!name) {
      return name.error();
    }
    if (Status st = refuseTaken(r.FindNetworkByName(*name), ""); !st) {
      return st.error();
    }
    Network candidate = network;
    candidate.Name = std::move(*name);
    auto proof = NormalizeNetworkJoinProof(candidate);
    if (!proof) {
      return proof.error();
    }
    if (Status st = refuseTaken(r.FindNetworkBySelector(proof->JoinProofSelector), ""); !st) {
      return st.error();
    }
    auto policy = NormalizeNetworkPolicy(*proof);
    if (!policy) {
      return policy.error();
    }
    if (Status st = r.PutNetwork(*policy); !st) {
      return st.error();
    }
    return policy;
  });
}

Result<Network> Engine::NetworkByID(const Context& ctx, std::string_view network_id) {
  return reading<Network>(ctx, ReadKind::kPoint,
                          [&](Records& r) { return requireNetwork(r, network_id); });
}

Result<Network> Engine::NetworkByName(const Context& ctx, std::string_view name) {
  // Normalised before the read, so an invalid name is refused without opening one, and lookups
  // match the stored form.
  auto normalized = NormalizeNetworkName(name);
  if (!normalized) {
    return normalized.error();
  }
  return reading<Network>(ctx, ReadKind::kPoint,
                          [&](Records& r) { return orNotFound(r.FindNetworkByName(*normalized)); });
}

Result<Network> Engine::NetworkByJoinProofSelector(const Context& ctx, std::string_view selector) {
  // Trimmed like every lookup text, so that the selector of a request is found however it was
  // padded.
  std::string_view trimmed = strings::TrimSpace(selector);
  return reading<Network>(ctx, ReadKind::kPoint,
                          [&](Records& r) { return orNotFound(r.FindNetworkBySelector(trimmed)); });
}

Result<std::vector<Network>> Engine::Networks(const Context& ctx) {
  return reading<std::vector<Network>>(ctx, ReadKind::kPoint, [&](Records& r) {
    auto all = r.AllNetworks();
    if (all) {
      // Sorted by name alone; create and rename refuse a normalised name already used by another
      // network.
      std::sort(all->begin(), all->end(),
                [](const Network& a, const Network& b) { return a.Name < b.Name; });
    }
    return all;
  });
}

Result<Network> Engine::RenameNetwork(const Context& ctx, std::string_view network_id,
                                      std::string_view name, Time at) {
  return writing<Network>(ctx, [&](Records& r) -> Result<Network> {
    auto n = requireNetwork(r, network_id);
    if (!n) {
      return n;
    }
    auto normalized = NormalizeNetworkName(name);
    if (!normalized) {
      return normalized.error();
    }
    // The network's own ID is passed, so keeping its own name is not a conflict. An unchanged name
    // then returns early without touching UpdatedAt or the selector.
    if (Status st = refuseTaken(r.FindNetworkByName(*normalized), n->ID); !st) {
      return st.error();
    }
    if (*normalized == n->Name) {
      return n;
    }
    // The selector is made from the name and the key read in this transaction, so that a key
    // changed meanwhile cannot leave a selector that matches neither.
    auto selector = NetworkJoinProofSelector(*normalized, n->JoinProofPublicKey);
    if (!selector) {
      return selector.error();
    }
    // The new selector must not belong to another network, or the rename is refused before any
    // change.
    if (Status st = refuseTaken(r.FindNetworkBySelector(*selector), n->ID); !st) {
      return st.error();
    }
    n->Name = std::move(*normalized);
    n->JoinProofSelector = std::move(*selector);
    n->UpdatedAt = at.UTC();
    if (Status st = r.PutNetwork(*n); !st) {
      return st.error();
    }
    return n;
  });
}

Status Engine::DeleteNetwork(const Context& ctx, std::string_view network_id) {
  return writing<void>(ctx, [&](Records& r) -> Status {
    if (auto n = requireNetwork(r, network_id); !n) {
      return n.error();
    }
    // The member list is read before the network is deleted. Each member device is then pruned if
    // it is unblocked and has no membership left.
    auto members = r.MembershipsOfNetwork(network_id);
    if (!members) {
      return members.error();
    }
    if (Status st = r.DeleteNetwork(network_id); !st) {
      return st;
    }
    for (const control::NetworkMembership& m : *members) {
      if (Status st = pruneUnblockedOrphan(r, m.DeviceID); !st) {
        return st;
      }
    }
    return OkStatus();
  });
}

Result<Network> Engine::updateNetwork(const Context& ctx, std::string_view network_id, Time at,
                                      const std::function<Status(Network&)>& set) {
  return writing<Network>(ctx, [&](Records& r) -> Result<Network> {
    auto n = requireNetwork(r, network_id);
    if (!n) {
      return n;
    }
    if (Status st = set(*n); !st) {
      return st.error();
    }
    n->UpdatedAt = at.UTC();
    if (Status st = r.PutNetwork(*n); !st) {
      return st.error();
    }
    return n;
  });
}

Result<Network> Engine::UpdateNetworkJoinProof(const Context& ctx, std::string_view network_id,
                                               std::string_view selector,
                                               std::span<const uint8_t> public_key, Time at) {
  return writing<Network>(ctx, [&](Records& r) -> Result<Network> {
    auto n = requireNetwork(r, network_id);
    if (!n) {
      return n;
    }
    // Checked against the name read in this transaction, as for a rename.
    Network candidate = *n;
    // The selector is trimmed before normalising, matching NetworkByJoinProofSelector's lookup.
    // Only the normalised selector and key are copied back, so the name and other fields stay as
    // read.
    candidate.JoinProofSelector = std::string(strings::TrimSpace(selector));
    candidate.JoinProofPublicKey.assign(public_key.begin(), public_key.end());
    auto proof = NormalizeNetworkJoinProof(candidate);
    if (!proof) {
      return proof.error();
    }
    if (Status st = refuseTaken(r.FindNetworkBySelector(proof->JoinProofSelector), n->ID); !st) {
      return st.error();
    }
    n->JoinProofSelector = std::move(proof->JoinProofSelector);
    n->JoinProofPublicKey = std::move(proof->JoinProofPublicKey);
    n->UpdatedAt = at.UTC();
    if (Status st = r.PutNetwork(*n); !st) {
      return st.error();
    }
    return n;
  });
}

namespace {

// Sets field to a normalised value, or refuses the value's error.
template <typename V>
Status setNormalized(V& field, Result<V> value) {
  // On error the field keeps its value, so updateNetwork writes nothing.
  if (!value) {
    return value.error();
  }
  field = std::move(*value);
  return OkStatus();
}

}  // namespace

Result<Network> Engine::UpdateNetworkBroadcastMode(const Context& ctx, std::string_view network_id,
                                                   std::string_view mode, Time at) {
  return updateNetwork(ctx, network_id, at, [&](Network& n) {
    return setNormalized(n.BroadcastMode, NormalizeBroadcastMode(mode));
  });
}

Result<Network> Engine::UpdateNetworkUnderlayIPMode(const Context& ctx, std::string_view network_id,
                                                    std::string_view mode, Time at) {
  return updateNetwork(ctx, network_id, at, [&](Network& n) {
    return setNormalized(n.UnderlayIPMode, NormalizeUnderlayIPMode(mode));
  });
}

Result<Network> Engine::UpdateNetworkEndpointTTL(const Context& ctx, std::string_view network_id,
                                                 int64_t seconds, Time at) {
  return updateNetwork(ctx, network_id, at, [&](Network& n) {
    return setNormalized(n.EndpointTTLSeconds, NormalizeEndpointTTLSeconds(seconds));
  });
}

Result<Network> Engine::UpdateNetworkMemberLimit(const Context& ctx, std::string_view network_id,
                                                 int64_t limit, Time at) {
  return updateNetwork(ctx, network_id, at, [&](Network& n) {
    // The limit is normalised against the network's own address range.
    return setNormalized(n.MemberLimit, NormalizeNetworkMemberLimit(limit, n.VirtualIPv4CIDR));
  });
}

// --- memberships ---

Result<Enrollment> Engine::EnrollNetworkDevice(const Context& ctx, const Device& device,
                                               const control::NetworkMembership& membership) {
  return writing<Enrollment>(ctx, [&](Records& r) -> Result<Enrollment> {
    auto network = requireNetwork(r, membership.NetworkID);
    if (!network) {
      return network.error();
    }
    // The device is checked before the member limit, as the contract orders the refusals.
    auto known = r.FindDevice(device.ID);
    if (!known) {
      return known.error();
    }
    if (*known) {
      if (!std::ranges::equal((*known)->PublicKey, device.PublicKey) || (*known)->Blocked()) {
        return ErrForbidden;
      }
    } else {
      auto owner = r.FindDeviceByPublicKey(device.PublicKey);
      if (!owner) {
        return owner.error();
      }
      if (*owner && (*owner)->ID != device.ID) {
        return ErrForbidden;
      }
    }
    control::NetworkMembership m = membership;
    // The device ID of the request overrides any ID in the given membership.
    m.DeviceID = device.ID;
    // The member limit (a device that is already a member passes) and the address are settled
    // before the first change, so a refused enrolment changes nothing. Neither depends on the
    // device record written below.
    auto prepared = prepareMembership(r, *network, std::move(m));
    if (!prepared) {
      return prepared.error();
    }
    // A new device is stored as given. A known one keeps its stored record and takes only
    // LastSeenAt from the request.
    Device stored = *known ? Device(std::move(**known)) : Device(device);
    if (*known) {
      // A known device's record stays as it is but for the time it was last seen.
      stored.LastSeenAt = device.LastSeenAt.UTC();
    }
    if (Status st = r.PutDevice(stored); !st) {
      return st.error();
    }
    if (Status st = r.PutMembership(*prepared); !st) {
      return st.error();
    }
    return Enrollment{std::move(stored), std::move(*prepared)};
  });
}

Result<control::NetworkMembership> Engine::UpsertNetworkMembership(
    const Context& ctx, const control::NetworkMembership& membership) {
  return writing<control::NetworkMembership>(
      ctx, [&](Records& r) -> Result<control::NetworkMembership> {
        auto network = requireNetwork(r, membership.NetworkID);
        if (!network) {
          return network.error();
        }
        // Blocked or missing devices are refused before the membership is prepared.
        if (auto d = requireActiveDevice(r, membership.DeviceID); !d) {
          return d.error();
        }
        return upsertMembership(r, *network, membership);
      });
}

Result<control::NetworkMembership> Engine::UpdateNetworkMembership(const Context& ctx,
                                                                   std::string_view network_id,
                                                                   std::string_view device_id,
                                                                   const MembershipChange& change) {
  return writing<control::NetworkMembership>(
      ctx, [&](Records& r) -> Result<control::NetworkMembership> {
        // change edits a copy and reports whether it altered anything. If not, the stored
        // membership is returned with no write. The network is read again because activeMembership
        // does not return it.
        auto stored = activeMembership(r, network_id, device_id);
        if (!stored) {
          return stored;
        }
        control::NetworkMembership edited = *stored;
        Result<bool> changed = change(edited);
        if (!changed) {
          return changed.error();
        }
        if (!*changed) {
          return stored;
        }
        auto network = requireNetwork(r, network_id);
        if (!network) {
          return network.error();
        }
        return upsertMembership(r, *network, edited);
      });
}

Result<control::NetworkMembership> Engine::NetworkMembership(const Context& ctx,
                                                             std::string_view network_id,
                                                             std::string_view device_id) {
  // Requires an unblocked device, so a blocked device's membership reads as ErrForbidden.
  return reading<control::NetworkMembership>(ctx, ReadKind::kPoint, [&](Records& r) {
    return activeMembership(r, network_id, device_id);
  });
}

Status Engine::DeleteNetworkMembership(const Context& ctx, std::string_view network_id,
                                       std::string_view device_id) {
  return writing<void>(ctx, [&](Records& r) -> Status {
    if (auto n = requireNetwork(r, network_id); !n) {
      return n.error();
    }
    // requireDevice, not the active form, so a blocked device's membership can be removed. The
    // device itself survives pruning while blocked.
    if (auto d = requireDevice(r, device_id); !d) {
      return d.error();
    }
    if (auto m = requireMembership(r, network_id, device_id); !m) {
      return m.error();
    }
    if (Status st = r.DeleteMembership(network_id, device_id); !st) {
      return st;
    }
    return pruneUnblockedOrphan(r, device_id);
  });
}

Result<std::vector<NetworkPeer>> Engine::NetworkMembers(const Context& ctx,
                                                        std::string_view network_id) {
  return reading<std::vector<NetworkPeer>>(
      ctx, ReadKind::kSnapshot, [&](Records& r) -> Result<std::vector<NetworkPeer>> {
        if (auto n = requireNetwork(r, network_id); !n) {
          return n.error();
        }
        auto members = r.MembersOfNetwork(network_id);
        if (members) {
          // Ordered by device name, then ID, unlike NetworkPeers, which orders by ID alone.
          std::sort(
              members->begin(), members->end(), [](const NetworkPeer& a, const NetworkPeer& b) {
                return std::tie(a.Device.Name, a.Device.ID) < std::tie(b.Device.Name, b.Device.ID);
              });
        }
        return members;
      });
}

Result<std::vector<NetworkMembershipView>> Engine::NetworkMembershipsByDevice(
    const Context& ctx, std::string_view device_id) {
  return reading<std::vector<NetworkMembershipView>>(
      ctx, ReadKind::kSnapshot, [&](Records& r) -> Result<std::vector<NetworkMembershipView>> {
        if (auto d = requireActiveDevice(r, device_id); !d) {
          return d.error();
        }
        auto memberships = r.MembershipsOfDevice(device_id);
        if (!memberships) {
          return memberships.error();
        }
        std::vector<NetworkMembershipView> out;
        out.reserve(memberships->size());
        // A membership whose network is not found is skipped rather than reported.
        for (control::NetworkMembership& m : *memberships) {
          auto n = r.FindNetwork(m.NetworkID);
          if (!n) {
            return n.error();
          }
          if (*n) {
            out.push_back(NetworkMembershipView{std::move(**n), std::move(m)});
          }
        }
        std::sort(out.begin(), out.end(),
                  [](const NetworkMembershipView& a, const NetworkMembershipView& b) {
                    return std::tie(a.Network.Name, a.Network.ID) <
                           std::tie(b.Network.Name, b.Network.ID);
                  });
        return out;
      });
}

Result<std::vector<NetworkPeer>> Engine::NetworkPeers(const Context& ctx,
                                                      std::string_view device_id,
                                                      std::string_view network_id) {
  return reading<std::vector<NetworkPeer>>(
      ctx, ReadKind::kSnapshot, [&](Records& r) -> Result<std::vector<NetworkPeer>> {
        if (auto n = requireNetwork(r, network_id); !n) {
          return n.error();
        }
        if (auto d = requireActiveDevice(r, device_id); !d) {
          return d.error();
        }
        // Only an active member may list the others.
        auto own = r.FindMembership(network_id, device_id);
        if (!own) {
          return own.error();
        }
        if (!*own || (*own)->State != kMembershipStateActive) {
          return ErrForbidden;
        }
        std::vector<NetworkPeer> out;
        if (!(*own)->AutoConnect) {
          return out;
        }
        auto members = r.MembersOfNetwork(network_id);
        if (!members) {
          return members.error();
        }
        // Leaves out the caller and any peer that is inactive, has AutoConnect off or is blocked.
        for (NetworkPeer& p : *members) {
          if (p.Device.ID == device_id || p.Membership.State != kMembershipStateActive ||
              !p.Membership.AutoConnect || p.Device.Blocked()) {
            continue;
          }
          out.push_back(std::move(p));
        }
        std::sort(out.begin(), out.end(), byDeviceID);
        return out;
      });
}

// --- presence ---

Status Engine::WritePresence(const Context& ctx, std::span<const PresenceUpdate> updates) {
  // An empty batch returns without opening a write.
  if (updates.empty()) {
    return OkStatus();
  }
  return write(ctx, [&](Records& r) -> Status {
    for (const PresenceUpdate& u : updates) {
      auto d = r.FindDevice(u.DeviceID);
      if (!d) {
        return d.error();
      }
      // Updates for devices that no longer exist are skipped. So are updates for a missing
      // membership or an empty endpoint list. The first backend failure stops the batch.
      if (!*d) {
        continue;
      }
      Status st = OkStatus();
      switch (u.Of) {
        case PresenceUpdate::Record::kDevice:
          ApplyPresenceUpdate(u, &**d, nullptr, nullptr);
          st = r.PutDevice(**d);
          break;
        case PresenceUpdate::Record::kMembership: {
          auto m = r.FindMembership(u.NetworkID, u.DeviceID);
          if (!m) {
            return m.error();
          }
          if (*m) {
            ApplyPresenceUpdate(u, &**d, &**m, nullptr);
            st = r.PutMembership(**m);
          }
          break;
        }
        case PresenceUpdate::Record::kEndpoint: {
          auto endpoints = r.FindEndpoints(u.DeviceID);
          if (!endpoints) {
            return endpoints.error();
          }
          if (!endpoints->empty()) {
            ApplyPresenceUpdate(u, &**d, nullptr, &*endpoints);
            st = r.PutEndpoints(u.DeviceID, *endpoints);
          }
          break;
        }
      }
      if (!st) {
        return st;
      }
    }
    return OkStatus();
  });
}

// --- repair ---

Status RepairVirtualIPs(Records& records) {
  // Networks and members are sorted by ID, so that among devices sharing one address the lowest
  // device ID keeps it. For example, if devices "a" and "b" hold the same address, "a" keeps it
  // and "b" is given a new one.
  auto networks = records.AllNetworks();
  if (!networks) {
    return networks.error();
  }
  std::sort(networks->begin(), networks->end(),
            [](const Network& a, const Network& b) { return a.ID < b.ID; });
  for (const Network& network : *networks) {
    auto members = records.MembershipsOfNetwork(network.ID);
    if (!members) {
      return members.error();
    }
    std::sort(members->begin(), members->end(),
              [](const control::NetworkMembership& a, const control::NetworkMembership& b) {
                return a.DeviceID < b.DeviceID;
              });
    std::unordered_set<std::string> taken;
    std::vector<control::NetworkMembership*> repair;
    for (control::NetworkMembership& m : *members) {
      // The first pass stores each usable address in normalised form and records it in taken.
      // Addresses that are unusable or already taken are queued for the second pass.
      auto usable = UsableVirtualIPv4(m.VirtualIP, network.VirtualIPv4CIDR);
      if (!usable || !taken.insert(*usable).second) {
        repair.push_back(&m);
        continue;
      }
      if (*usable != m.VirtualIP) {
        m.VirtualIP = std::move(*usable);
        if (Status st = records.PutMembership(m); !st) {
          return st;
        }
      }
    }
    // Each new address joins taken before the next allocation, so two repaired members cannot get
    // the same one. The pointers stay valid because members is not resized after the first pass.
    for (control::NetworkMembership* m : repair) {
      auto ip = AllocateVirtualIPv4InCIDR(network.VirtualIPv4CIDR, network.ID, m->DeviceID, taken);
      if (!ip) {
        return ip.error();
      }
      taken.insert(*ip);
      m->VirtualIP = std::move(*ip);
      if (Status st = records.PutMembership(*m); !st) {
        return st;
      }
    }
  }
  return OkStatus();
}

}  // namespace corvanlink::control
