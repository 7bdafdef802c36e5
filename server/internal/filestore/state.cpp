/*
 * Implements State's store operations over its maps: devices by ID with a public-key index,
 * endpoint lists per device, networks with name and join-proof-selector indexes, and memberships
 * keyed by (network ID, device ID). Changing operations normalise input through the control
 * helpers, check uniqueness against the indexes, and only then write a record together with its
 * index entries, so records and indexes stay in step. Every membership write goes through
 * prepareMembership, which fills defaults, applies the member limit and settles the virtual
 * address without changing anything. Removing a membership, deleting a network or unblocking a
 * device calls pruneUnblockedOrphan, so an unblocked device left with no membership is deleted.
 */
#include "server/internal/filestore/state.h"

#include <algorithm>
#include <unordered_set>

#include "platform/strings.h"
#include "server/internal/control/errors.h"
#include "server/internal/control/network_join_proof.h"
#include "server/internal/control/network_policy.h"
#include "server/internal/control/virtual_ipv4.h"
#include "server/internal/identity/identity.h"
#include "server/internal/storerecord/storerecord.h"

namespace corvanlink::filestore {

using control::Device;
using control::Endpoint;
using control::ErrForbidden;
using control::ErrNetworkAlreadyExists;
using control::ErrNetworkMemberLimitReached;
using control::ErrNotFound;
using control::Network;
using control::NetworkPeer;

// --- helpers ---

std::string State::keyText(std::span<const uint8_t> key) { return std::string(strings::View(key)); }

const Device* State::findDevice(std::string_view id) const {
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : &it->second;
}

const Network* State::findNetwork(std::string_view id) const {
  auto it = networks_.find(id);
  return it == networks_.end() ? nullptr : &it->second;
}

// Finds one network's block of keys: the empty device ID sorts before any other, so lower_bound on
// (id, "") lands on the network's first membership, and the walk stops at the next network. With
// keys (a,x), (b,y), (b,z), (c,w), networkRange("b") yields [(b,y), (c,w)).
State::membershipRange State::networkRange(std::string_view network_id) const {
  auto first = memberships_.lower_bound(membershipKey(network_id, ""));
  auto last = first;
  while (last != memberships_.end() && last->first.first == network_id) {
    ++last;
  }
  return {first, last};
}

// Returns a copy, and an empty list for a device without an entry; ReplaceEndpoints erases the
// entry on an empty list, so "no entry" and "no endpoints" read the same.
std::vector<Endpoint> State::endpointsOf(const std::string& device_id) const {
  auto it = endpoints_.find(device_id);
  return it == endpoints_.end() ? std::vector<Endpoint>{} : it->second;
}

int64_t State::networkMemberCount(std::string_view network_id) const {
  auto [first, last] = networkRange(network_id);
  return static_cast<int64_t>(std::distance(first, last));
}

// The device's own membership is skipped, so re-saving a device's current address is not a
// conflict.
bool State::virtualIPTaken(std::string_view network_id, std::string_view device_id,
                           std::string_view ip) const {
  auto [first, last] = networkRange(network_id);
  return std::any_of(first, last, [&](const auto& entry) {
    return entry.first.second != device_id && entry.second.VirtualIP == ip;
  });
}

// Collects the in-range addresses of the other members as the set the allocator must avoid; the
// device's own address is left out so it can be handed back, and out-of-range addresses cannot
// collide with an allocation.
Result<std::string> State::allocateVirtualIP(const std::string& device_id,
                                             const Network& network) const {
  std::unordered_set<std::string> taken;
  auto [first, last] = networkRange(network.ID);
  for (auto it = first; it != last; ++it) {
    const std::string& ip = it->second.VirtualIP;
    if (it->first.second != device_id && control::VirtualIPv4InCIDR(ip, network.VirtualIPv4CIDR)) {
      taken.insert(ip);
    }
  }
  return control::AllocateVirtualIPv4InCIDR(network.VirtualIPv4CIDR, network.ID, device_id, taken);
}

Result<control::NetworkMembership> State::prepareMembership(const Network& network,
                                                            control::NetworkMembership m) const {
  if (m.Role.empty()) {
    m.Role = control::kMembershipRoleMember;
  }
  if (m.State.empty()) {
    m.State = control::kMembershipStateActive;
  }
  auto found = memberships_.find(membershipKey(m.NetworkID, m.DeviceID));
  const control::NetworkMembership* existing =
      found == memberships_.end() ? nullptr : &found->second;
  // The limit applies only to a new membership; an existing member passes even when the count is
  // at or above the limit. With a limit of 2 and two members, a third device gets
  // ErrNetworkMemberLimitReached while either member can still be updated.
  if (existing == nullptr && networkMemberCount(network.ID) >= network.MemberLimit) {
    return ErrNetworkMemberLimitReached;
  }
  // A zero JoinedAt from the caller keeps the stored join time instead of clearing it.
  if (existing != nullptr && !existing->JoinedAt.IsZero() && m.JoinedAt.IsZero()) {
    m.JoinedAt = existing->JoinedAt;
  }
  // A requested address survives only in the form UsableVirtualIP returns and only if no other
  // member holds it; otherwise it is cleared and the next step chooses one.
  if (!m.VirtualIP.empty()) {
    auto usable = storerecord::UsableVirtualIP(m.VirtualIP, network.VirtualIPv4CIDR);
    bool keep = usable && !virtualIPTaken(network.ID, m.DeviceID, *usable);
    m.VirtualIP = keep ? std::move(*usable) : std::string();
  }
  // Without a usable requested address, the stored one is reused while it is still inside the
  // network's range; only otherwise is a new one allocated.
  if (m.VirtualIP.empty()) {
    if (existing != nullptr && !existing->VirtualIP.empty() &&
        control::VirtualIPv4InCIDR(existing->VirtualIP, network.VirtualIPv4CIDR)) {
      m.VirtualIP = existing->VirtualIP;
    } else {
      auto ip = allocateVirtualIP(m.DeviceID, network);
      if (!ip) {
        return ip.error();
      }
      m.VirtualIP = std::move(*ip);
    }
  }
  return m;
}

// Stores the whole prepared record, replacing any earlier one, and only when preparation
// succeeded.
Result<control::NetworkMembership> State::upsertNetworkMembership(
    const Network& network, const control::NetworkMembership& m) {
  auto prepared = prepareMembership(network, m);
  if (prepared) {
    memberships_[membershipKey(prepared->NetworkID, prepared->DeviceID)] = *prepared;
  }
  return prepared;
}

// Blocked devices are kept even with no membership, so their block still refuses a later enrolment
// of the same ID.
void State::pruneUnblockedOrphan(const std::string& device_id) {
  auto it = devices_.find(device_id);
  if (it == devices_.end() || it->second.Blocked()) {
    return;
  }
  // The map is keyed network first, so finding a device's memberships needs a scan of every
  // membership.
  bool member = std::any_of(memberships_.begin(), memberships_.end(),
                            [&](const auto& entry) { return entry.first.second == device_id; });
  if (member) {
    return;
  }
  // The key index is erased through the device record, so it must go before the record itself.
  public_key_.erase(keyText(it->second.PublicKey));
  endpoints_.erase(device_id);
  devices_.erase(it);
}

// Two passes: the first claims addresses in key order, the second allocates around every claimed
// address. Pointers into memberships_ stay valid because no node is inserted or erased here.
Status State::repairVirtualIPs() {
  std::unordered_map<std::string, std::unordered_set<std::string>> used;
  std::vector<control::NetworkMembership*> repair;
  // The map is already in (network, device) order.
  for (auto& [key, m] : memberships_) {
    const Network* network = findNetwork(key.first);
    // A membership whose network is missing is neither checked nor queued.
    if (network == nullptr) {
      continue;
    }
    auto usable = storerecord::UsableVirtualIP(m.VirtualIP, network->VirtualIPv4CIDR);
    // used[...] creates the network's set on first use. For (n,a) and (n,b) both holding the same
    // usable address, a claims it and b is queued.
    if (!usable || !used[key.first].insert(*usable).second) {
      repair.push_back(&m);
      continue;
    }
    m.VirtualIP = std::move(*usable);
  }
  for (control::NetworkMembership* m : repair) {
    // The network was found in the first pass, since only memberships with a network are queued.
    const Network& network = *findNetwork(m->NetworkID);
    std::unordered_set<std::string>& taken = used[network.ID];
    auto ip =
        control::AllocateVirtualIPv4InCIDR(network.VirtualIPv4CIDR, network.ID, m->DeviceID, taken);
    if (!ip) {
      return ip.error();
    }
    // Each new address is claimed at once, so two queued members of one network never receive the
    // same one.
    taken.insert(*ip);
    m->VirtualIP = std::move(*ip);
  }
  return OkStatus();
}

// --- devices ---

Result<Device> State::DeviceByID(std::string_view id) const {
  const Device* d = findDevice(id);
  if (d == nullptr) {
    return ErrNotFound;
  }
  return *d;
}

// Resolves the key to an ID through the index, then reads the record by ID.
Result<Device> State::DeviceByPublicKey(std::span<const uint8_t> key) const {
  auto it = public_key_.find(keyText(key));
  if (it == public_key_.end()) {
    return ErrNotFound;
  }
  return DeviceByID(it->second);
}

std::vector<Device> State::Devices() const {
  std::vector<Device> out;
  out.reserve(devices_.size());
  for (const auto& [id, d] : devices_) {
    out.push_back(d);
  }
  // devices_ is in ID order, so a stable sort by name breaks ties by ID.
  std::stable_sort(out.begin(), out.end(),
                   [](const Device& a, const Device& b) { return a.Name < b.Name; });
  return out;
}

Result<Device> State::CreateDevice(const Device& device) {
  // The ID must equal the one derived from the public key, so a key cannot be registered under
  // another ID.
  auto derived = identity::DeriveDeviceID(device.PublicKey);
  if (!derived) {
    return derived.error();
  }
  if (*derived != device.ID) {
    return identity::ErrInvalidDeviceID;
  }
  // The same refusal as a join with an identifier or key that is already known.
  if (devices_.contains(device.ID) || public_key_.contains(keyText(device.PublicKey))) {
    return ErrForbidden;
  }
  // The record and its key index entry are written together.
  devices_.emplace(device.ID, device);
  public_key_.emplace(keyText(device.PublicKey), device.ID);
  return device;
}

// The name is stored as given, and a blocked device can still be renamed.
Result<Device> State::RenameDevice(std::string_view id, std::string_view name) {
  auto it = devices_.find(id);
  if (it == devices_.end()) {
    return ErrNotFound;
  }
  it->second.Name = std::string(name);
  return it->second;
}

Status State::UpdateDeviceSeen(std::string_view id, Time at) {
  auto it = devices_.find(id);
  if (it == devices_.end()) {
    return ErrNotFound;
  }
  if (it->second.Blocked()) {
    return ErrForbidden;
  }
  it->second.LastSeenAt = at.UTC();
  return OkStatus();
}

// The device and its memberships are kept; each membership is marked blocked with auto-connect
// off, and its endpoints are dropped. Blocking again replaces BlockedAt with the new time.
Status State::BlockDevice(std::string_view id, Time at) {
  auto it = devices_.find(id);
  if (it == devices_.end()) {
    return ErrNotFound;
  }
  it->second.BlockedAt = at.UTC();
  endpoints_.erase(it->first);
  for (auto& [key, m] : memberships_) {
    if (key.second == id) {
      m.State = control::kMembershipStateBlocked;
      m.AutoConnect = false;
    }
  }
  return OkStatus();
}

// The memberships stay in the blocked state; only the device's flag is cleared. A device with no
// membership left is deleted at once by the prune.
Status State::UnblockDevice(std::string_view id) {
  auto it = devices_.find(id);
  if (it == devices_.end()) {
    return ErrNotFound;
  }
  it->second.BlockedAt.reset();
  pruneUnblockedOrphan(it->first);
  return OkStatus();
}

// --- endpoints ---

Status State::ReplaceEndpoints(std::string_view device_id, const std::vector<Endpoint>& list) {
  const Device* d = findDevice(device_id);
  if (d == nullptr) {
    return ErrNotFound;
  }
  if (d->Blocked()) {
    return ErrForbidden;
  }
  // An empty list erases the entry instead of storing an empty vector.
  if (list.empty()) {
    endpoints_.erase(d->ID);
  } else {
    endpoints_[d->ID] = list;
  }
  return OkStatus();
}

Result<std::vector<Endpoint>> State::Endpoints(std::string_view device_id) const {
  const Device* d = findDevice(device_id);
  if (d == nullptr) {
    return ErrNotFound;
  }
  if (d->Blocked()) {
    return ErrForbidden;
  }
  return endpointsOf(d->ID);
}

// --- networks ---

Result<Network> State::CreateNetwork(const Network& network) {
  if (networks_.contains(network.ID)) {
    return ErrNetworkAlreadyExists;
  }
  auto name = control::NormalizeNetworkName(network.Name);
  if (!name) {
    return name.error();
  }
  if (network_names_.contains(*name)) {
    return ErrNetworkAlreadyExists;
  }
  Network n = network;
  n.Name = std::move(*name);
  auto proof = control::NormalizeNetworkJoinProof(n);
  if (!proof) {
    return proof.error();
  }
  if (network_proof_.contains(proof->JoinProofSelector)) {
    return ErrNetworkAlreadyExists;
  }
  auto policy = control::NormalizeNetworkPolicy(*proof);
  if (!policy) {
    return policy.error();
  }
  // The indexes and the record all use the fully normalised policy result.
  network_names_.emplace(policy->Name, policy->ID);
  network_proof_.emplace(policy->JoinProofSelector, policy->ID);
  networks_.emplace(policy->ID, *policy);
  return policy;
}

Result<Network> State::NetworkByID(std::string_view id) const {
  const Network* n = findNetwork(id);
  if (n == nullptr) {
    return ErrNotFound;
  }
  return *n;
}

// The input is normalised the same way as stored names, and an invalid name returns the
// normalisation error rather than ErrNotFound.
Result<Network> State::NetworkByName(std::string_view name) const {
  auto normalized = control::NormalizeNetworkName(name);
  if (!normalized) {
    return normalized.error();
  }
  auto it = network_names_.find(*normalized);
  if (it == network_names_.end()) {
    return ErrNotFound;
  }
  return NetworkByID(it->second);
}

Result<Network> State::NetworkByJoinProofSelector(std::string_view selector) const {
  // Selectors are only trimmed before lookup, not otherwise normalised.
  auto it = network_proof_.find(std::string(strings::TrimSpace(selector)));
  if (it == network_proof_.end()) {
    return ErrNotFound;
  }
  return NetworkByID(it->second);
}

std::vector<Network> State::Networks() const {
  std::vector<Network> out;
  out.reserve(networks_.size());
  for (const auto& [id, n] : networks_) {
    out.push_back(n);
  }
  std::sort(out.begin(), out.end(),
            [](const Network& a, const Network& b) { return a.Name < b.Name; });
  return out;
}

Result<Network> State::RenameNetwork(std::string_view id, std::string_view name, Time at) {
  auto it = networks_.find(id);
  if (it == networks_.end()) {
    return ErrNotFound;
  }
  Network& n = it->second;
  auto normalized = control::NormalizeNetworkName(name);
  if (!normalized) {
    return normalized.error();
  }
  auto name_owner = network_names_.find(*normalized);
  // A name held by this network is allowed, so a rename to its own current name reaches the no-op
  // below.
  if (name_owner != network_names_.end() && name_owner->second != n.ID) {
    return ErrNetworkAlreadyExists;
  }
  // A rename to the current normalised name returns the network unchanged, without touching
  // UpdatedAt.
  if (*normalized == n.Name) {
    return n;
  }
  // The selector depends on the name, so a rename recomputes it with the existing key and must not
  // collide with another network's selector.
  auto selector = control::NetworkJoinProofSelector(*normalized, n.JoinProofPublicKey);
  if (!selector) {
    return selector.error();
  }
  auto proof_owner = network_proof_.find(*selector);
  if (proof_owner != network_proof_.end() && proof_owner->second != n.ID) {
    return ErrNetworkAlreadyExists;
  }
  // Old index entries are erased before the new ones are added, since emplace would not replace an
  // entry that already exists.
  network_names_.erase(n.Name);
  network_proof_.erase(n.JoinProofSelector);
  n.Name = std::move(*normalized);
  n.JoinProofSelector = std::move(*selector);
  n.UpdatedAt = at.UTC();
  network_names_.emplace(n.Name, n.ID);
  network_proof_.emplace(n.JoinProofSelector, n.ID);
  return n;
}

Status State::DeleteNetwork(std::string_view id) {
  auto it = networks_.find(id);
  if (it == networks_.end()) {
    return ErrNotFound;
  }
  // Member IDs are copied out before the range is erased, because its iterators are invalid
  // afterwards.
  std::vector<std::string> members;
  auto [first, last] = networkRange(id);
  for (auto m = first; m != last; ++m) {
    members.push_back(m->first.second);
  }
  memberships_.erase(first, last);
  network_names_.erase(it->second.Name);
  network_proof_.erase(it->second.JoinProofSelector);
  networks_.erase(it);
  // Pruning runs after the memberships are gone, so a device whose only membership was in this
  // network is deleted unless it is blocked.
  for (const std::string& device_id : members) {
    pruneUnblockedOrphan(device_id);
  }
  return OkStatus();
}

Result<Network> State::UpdateNetworkJoinProof(std::string_view id, std::string_view selector,
                                              std::span<const uint8_t> key, Time at) {
  auto it = networks_.find(id);
  if (it == networks_.end()) {
    return ErrNotFound;
  }
  Network& n = it->second;
  // Normalisation works on a copy, so a failure leaves the stored network untouched.
  Network candidate = n;
  candidate.JoinProofSelector = std::string(strings::TrimSpace(selector));
  candidate.JoinProofPublicKey.assign(key.begin(), key.end());
  auto proof = control::NormalizeNetworkJoinProof(candidate);
  if (!proof) {
    return proof.error();
  }
  auto owner = network_proof_.find(proof->JoinProofSelector);
  if (owner != network_proof_.end() && owner->second != n.ID) {
    return ErrNetworkAlreadyExists;
  }
  // Erase-then-emplace lets an unchanged selector be put back, since emplace does not overwrite.
  network_proof_.erase(n.JoinProofSelector);
  n.JoinProofSelector = std::move(proof->JoinProofSelector);
  n.JoinProofPublicKey = std::move(proof->JoinProofPublicKey);
  n.UpdatedAt = at.UTC();
  network_proof_.emplace(n.JoinProofSelector, n.ID);
  return n;
}

namespace {

// The shared shape of the policy updates: find the network, normalise the value, set it and the
// update time.
template <typename Value, typename Normalize, typename Set>
Result<Network> updatePolicy(std::map<std::string, Network, std::less<>>& networks,
                             std::string_view id, Value value, Time at, Normalize normalize,
                             Set set) {
  auto it = networks.find(id);
  if (it == networks.end()) {
    return ErrNotFound;
  }
  // The normaliser receives the current network, so a value can be checked against its other
  // settings.
  auto normalized = normalize(it->second, value);
  if (!normalized) {
    return normalized.error();
  }
  set(it->second, std::move(*normalized));
  it->second.UpdatedAt = at.UTC();
  return it->second;
}

}  // namespace

Result<Network> State::UpdateNetworkBroadcastMode(std::string_view id, std::string_view mode,
                                                  Time at) {
  return updatePolicy(
      networks_, id, mode, at,
      [](const Network&, std::string_view v) { return control::NormalizeBroadcastMode(v); },
      [](Network& n, std::string v) { n.BroadcastMode = std::move(v); });
}

Result<Network> State::UpdateNetworkUnderlayIPMode(std::string_view id, std::string_view mode,
                                                   Time at) {
  return updatePolicy(
      networks_, id, mode, at,
      [](const Network&, std::string_view v) { return control::NormalizeUnderlayIPMode(v); },
      [](Network& n, std::string v) { n.UnderlayIPMode = std::move(v); });
}

Result<Network> State::UpdateNetworkEndpointTTL(std::string_view id, int64_t seconds, Time at) {
  return updatePolicy(
      networks_, id, seconds, at,
      [](const Network&, int64_t v) { return control::NormalizeEndpointTTLSeconds(v); },
      [](Network& n, int64_t v) { n.EndpointTTLSeconds = v; });
}

// The limit is normalised against the network's address range. Lowering it below the current count
// removes no member; prepareMembership only refuses new ones.
Result<Network> State::UpdateNetworkMemberLimit(std::string_view id, int64_t limit, Time at) {
  return updatePolicy(
      networks_, id, limit, at,
      [](const Network& n, int64_t v) {
        return control::NormalizeNetworkMemberLimit(v, n.VirtualIPv4CIDR);
      },
      [](Network& n, int64_t v) { n.MemberLimit = v; });
}

// --- memberships ---

Result<control::Enrollment> State::EnrollNetworkDevice(
    const Device& device, const control::NetworkMembership& membership) {
  const Network* network = findNetwork(membership.NetworkID);
  if (network == nullptr) {
    return ErrNotFound;
  }
  // A known ID must present the same public key and must not be blocked; an unknown ID is refused
  // when its key already belongs to another device.
  auto known = devices_.find(device.ID);
  if (known != devices_.end()) {
    const Device& d = known->second;
    if (!std::ranges::equal(d.PublicKey, device.PublicKey) || d.Blocked()) {
      return ErrForbidden;
    }
  } else if (auto owner = public_key_.find(keyText(device.PublicKey));
             owner != public_key_.end() && owner->second != device.ID) {
    return ErrForbidden;
  }
  control::NetworkMembership m = membership;
  // The membership is always bound to the enrolling device, whatever device ID the caller put in
  // it.
  m.DeviceID = device.ID;
  // The member limit (a device that is already a member passes) and the address allocation are
  // checked before the first change, so a failed enrolment changes nothing; neither depends on
  // the device record written below.
  auto prepared = prepareMembership(*network, std::move(m));
  if (!prepared) {
    return prepared.error();
  }
  if (known != devices_.end()) {
    // For a known device, only LastSeenAt is taken from the input; its name and other fields stay
    // as stored.
    known->second.LastSeenAt = device.LastSeenAt.UTC();
  } else {
    known = devices_.emplace(device.ID, device).first;
    public_key_.emplace(keyText(device.PublicKey), device.ID);
  }
  memberships_[membershipKey(prepared->NetworkID, prepared->DeviceID)] = *prepared;
  return control::Enrollment{known->second, std::move(*prepared)};
}

// Both records must exist and the device must not be blocked; all other rules come from
// prepareMembership.
Result<control::NetworkMembership> State::UpsertNetworkMembership(
    const control::NetworkMembership& m) {
  const Network* network = findNetwork(m.NetworkID);
  if (network == nullptr) {
    return ErrNotFound;
  }
  const Device* d = findDevice(m.DeviceID);
  if (d == nullptr) {
    return ErrNotFound;
  }
  if (d->Blocked()) {
    return ErrForbidden;
  }
  return upsertNetworkMembership(*network, m);
}

Result<control::NetworkMembership> State::NetworkMembership(std::string_view network_id,
                                                            std::string_view device_id) const {
  if (findNetwork(network_id) == nullptr) {
    return ErrNotFound;
  }
  const Device* d = findDevice(device_id);
  if (d == nullptr) {
    return ErrNotFound;
  }
  // A blocked device is refused even when its membership exists.
  if (d->Blocked()) {
    return ErrForbidden;
  }
  auto it = memberships_.find(membershipKey(network_id, device_id));
  if (it == memberships_.end()) {
    return ErrNotFound;
  }
  return it->second;
}

// Blocked devices may lose memberships too; afterwards an unblocked device with none left is
// deleted.
Status State::DeleteNetworkMembership(std::string_view network_id, std::string_view device_id) {
  if (findNetwork(network_id) == nullptr || findDevice(device_id) == nullptr) {
    return ErrNotFound;
  }
  auto it = memberships_.find(membershipKey(network_id, device_id));
  if (it == memberships_.end()) {
    return ErrNotFound;
  }
  memberships_.erase(it);
  pruneUnblockedOrphan(std::string(device_id));
  return OkStatus();
}

// Lists every membership of the network, blocked devices and non-active states included, and skips
// only memberships whose device record is missing.
Result<std::vector<NetworkPeer>> State::NetworkMembers(std::string_view network_id) const {
  if (findNetwork(network_id) == nullptr) {
    return ErrNotFound;
  }
  std::vector<NetworkPeer> out;
  auto [first, last] = networkRange(network_id);
  for (auto it = first; it != last; ++it) {
    if (const Device* d = findDevice(it->first.second); d != nullptr) {
      out.push_back(NetworkPeer{*d, it->second, endpointsOf(d->ID)});
    }
  }
  // The range is in device ID order, so a stable sort by name breaks ties by ID.
  std::stable_sort(out.begin(), out.end(), [](const NetworkPeer& a, const NetworkPeer& b) {
    return a.Device.Name < b.Device.Name;
  });
  return out;
}

// Scans every membership for the device, skips those whose network is missing, and sorts the views
// by network name.
Result<std::vector<control::NetworkMembershipView>> State::NetworkMembershipsByDevice(
    std::string_view device_id) const {
  const Device* d = findDevice(device_id);
  if (d == nullptr) {
    return ErrNotFound;
  }
  if (d->Blocked()) {
    return ErrForbidden;
  }
  std::vector<control::NetworkMembershipView> out;
  for (const auto& [key, m] : memberships_) {
    if (key.second != device_id) {
      continue;
    }
    if (const Network* n = findNetwork(key.first); n != nullptr) {
      out.push_back(control::NetworkMembershipView{*n, m});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.Network.Name < b.Network.Name; });
  return out;
}

Result<std::vector<NetworkPeer>> State::NetworkPeers(std::string_view device_id,
                                                     std::string_view network_id) const {
  if (findNetwork(network_id) == nullptr) {
    return ErrNotFound;
  }
  const Device* requester = findDevice(device_id);
  if (requester == nullptr) {
    return ErrNotFound;
  }
  if (requester->Blocked()) {
    return ErrForbidden;
  }
  auto own = memberships_.find(membershipKey(network_id, device_id));
  // The requester must hold an active membership in the network; a missing or non-active one is
  // ErrForbidden.
  if (own == memberships_.end() || own->second.State != control::kMembershipStateActive) {
    return ErrForbidden;
  }
  std::vector<NetworkPeer> out;
  // A requester with auto-connect off gets an empty list, not an error.
  if (!own->second.AutoConnect) {
    return out;
  }
  // The range is in device ID order, the order of the listing.
  auto [first, last] = networkRange(network_id);
  for (auto it = first; it != last; ++it) {
    const control::NetworkMembership& m = it->second;
    // Peers are the other active members with auto-connect on whose device exists and is not
    // blocked; unlike NetworkMembers, the list is not sorted by name.
    if (it->first.second == device_id || m.State != control::kMembershipStateActive ||
        !m.AutoConnect) {
      continue;
    }
    if (const Device* d = findDevice(it->first.second); d != nullptr && !d->Blocked()) {
      out.push_back(NetworkPeer{*d, m, endpointsOf(d->ID)});
    }
  }
  return out;
}

}  // namespace corvanlink::filestore
