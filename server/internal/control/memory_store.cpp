#include "server/internal/control/memory_store.h"

#include <algorithm>
#include <unordered_set>

#include "platform/netip.h"
#include "platform/strings.h"
#include "server/internal/control/errors.h"
#include "server/internal/control/network_join_proof.h"
#include "server/internal/control/network_policy.h"
#include "server/internal/control/virtual_ipv4.h"
#include "server/internal/identity/identity.h"

namespace corvanlink::control {
namespace {

std::string keyText(std::span<const uint8_t> key) { return std::string(strings::View(key)); }

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The dotted-decimal form of an address that VirtualIPv4InCIDR accepted, so that one address
// has one spelling ("::ffff:10.0.0.1" and " 10.0.0.1" are both 10.0.0.1) when compared with
// other members' addresses and when stored.
std::string canonicalIPv4(std::string_view address) {
  auto addr = netip::ParseAddr(strings::TrimSpace(address));
  return addr ? addr->Unmap().String() : std::string(address);
}

}  // namespace

std::unique_ptr<MemoryStore> NewMemoryStore() { return std::make_unique<MemoryStore>(); }

// --- helpers; each runs under the lock of the operation that calls it ---

Device* MemoryStore::findDeviceLocked(std::string_view id) {
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : &it->second;
}

Network* MemoryStore::findNetworkLocked(std::string_view id) {
  auto it = networks_.find(id);
  return it == networks_.end() ? nullptr : &it->second;
}

std::pair<MemoryStore::membershipMap::iterator, MemoryStore::membershipMap::iterator>
MemoryStore::networkRangeLocked(std::string_view network_id) {
  auto first = memberships_.lower_bound(membershipKey(network_id, ""));
  auto last = first;
  while (last != memberships_.end() && last->first.first == network_id) {
    ++last;
  }
  return {first, last};
}

std::vector<Endpoint> MemoryStore::endpointsLocked(const std::string& device_id) {
  auto it = endpoints_.find(device_id);
  return it == endpoints_.end() ? std::vector<Endpoint>{} : it->second;
}

int64_t MemoryStore::networkMemberCount(std::string_view network_id) {
  auto [first, last] = networkRangeLocked(network_id);
  return static_cast<int64_t>(std::distance(first, last));
}

bool MemoryStore::virtualIPTaken(std::string_view network_id, std::string_view device_id,
                                 std::string_view ip) {
  auto [first, last] = networkRangeLocked(network_id);
  for (auto it = first; it != last; ++it) {
    if (it->first.second != device_id && it->second.VirtualIP == ip) {
      return true;
    }
  }
  return false;
}

Result<std::string> MemoryStore::allocateVirtualIP(const std::string& device_id,
                                                   const Network& network) {
  std::unordered_set<std::string> taken;
  auto [first, last] = networkRangeLocked(network.ID);
  for (auto it = first; it != last; ++it) {
    const control::NetworkMembership& m = it->second;
    if (m.DeviceID != device_id && VirtualIPv4InCIDR(m.VirtualIP, network.VirtualIPv4CIDR)) {
      taken.insert(m.VirtualIP);
    }
  }
  return AllocateVirtualIPv4InCIDR(network.VirtualIPv4CIDR, network.ID, device_id, taken);
}

Result<NetworkMembership> MemoryStore::prepareMembershipLocked(const Network& network,
                                                               control::NetworkMembership m) {
  if (m.Role.empty()) {
    m.Role = kMembershipRoleMember;
  }
  if (m.State.empty()) {
    m.State = kMembershipStateActive;
  }
  auto found = memberships_.find(membershipKey(m.NetworkID, m.DeviceID));
  const control::NetworkMembership* existing =
      found == memberships_.end() ? nullptr : &found->second;
  if (existing == nullptr && networkMemberCount(network.ID) >= network.MemberLimit) {
    return ErrNetworkMemberLimitReached;
  }
  if (existing != nullptr && !existing->JoinedAt.IsZero() && m.JoinedAt.IsZero()) {
    m.JoinedAt = existing->JoinedAt;
  }
  if (!m.VirtualIP.empty()) {
    if (VirtualIPv4InCIDR(m.VirtualIP, network.VirtualIPv4CIDR)) {
      m.VirtualIP = canonicalIPv4(m.VirtualIP);
      if (virtualIPTaken(network.ID, m.DeviceID, m.VirtualIP)) {
        m.VirtualIP.clear();
      }
    } else {
      m.VirtualIP.clear();
    }
  }
  if (m.VirtualIP.empty()) {
    if (existing != nullptr && !existing->VirtualIP.empty() &&
        VirtualIPv4InCIDR(existing->VirtualIP, network.VirtualIPv4CIDR)) {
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

Result<NetworkMembership> MemoryStore::upsertNetworkMembershipLocked(
    const Network& network, const control::NetworkMembership& m) {
  auto prepared = prepareMembershipLocked(network, m);
  if (!prepared) {
    return prepared.error();
  }
  memberships_[membershipKey(prepared->NetworkID, prepared->DeviceID)] = *prepared;
  return prepared;
}

void MemoryStore::pruneUnblockedOrphan(const std::string& device_id) {
  auto it = devices_.find(device_id);
  if (it == devices_.end() || it->second.Blocked()) {
    return;
  }
  for (const auto& [key, m] : memberships_) {
    if (key.second == device_id) {
      return;
    }
  }
  public_key_.erase(keyText(it->second.PublicKey));
  endpoints_.erase(device_id);
  devices_.erase(it);
}

// --- devices ---

Result<Device> MemoryStore::CreateDevice(const Context&, const Device& device) {
  auto derived = identity::DeriveDeviceID(device.PublicKey);
  if (!derived) {
    return derived.error();
  }
  if (*derived != device.ID) {
    return identity::ErrInvalidDeviceID;
  }
  WriterLock lock(mu_);
  // The same refusal as a join with an identifier or key that is already known.
  if (devices_.contains(device.ID) || public_key_.contains(keyText(device.PublicKey))) {
    return ErrForbidden;
  }
  devices_.emplace(device.ID, device);
  public_key_.emplace(keyText(device.PublicKey), device.ID);
  return device;
}

Result<Device> MemoryStore::DeviceByID(const Context&, std::string_view device_id) {
  ReaderLock lock(mu_);
  const Device* d = findDeviceLocked(device_id);
  if (d == nullptr) {
    return ErrNotFound;
  }
  return *d;
}

Result<Device> MemoryStore::DeviceByPublicKey(const Context&, std::span<const uint8_t> public_key) {
  ReaderLock lock(mu_);
  auto it = public_key_.find(keyText(public_key));
  if (it == public_key_.end()) {
    return ErrNotFound;
  }
  const Device* d = findDeviceLocked(it->second);
  if (d == nullptr) {
    return ErrNotFound;
  }
  return *d;
}

Result<std::vector<Device>> MemoryStore::Devices(const Context&) {
  ReaderLock lock(mu_);
  std::vector<Device> out;
  out.reserve(devices_.size());
  for (const auto& [id, d] : devices_) {
    out.push_back(d);
  }
  // devices_ is in ID order, so a stable sort by name leaves ties by ID.
  std::stable_sort(out.begin(), out.end(),
                   [](const Device& a, const Device& b) { return a.Name < b.Name; });
  return out;
}

Result<Device> MemoryStore::RenameDevice(const Context&, std::string_view device_id,
                                         std::string_view name) {
  WriterLock lock(mu_);
  Device* d = findDeviceLocked(device_id);
  if (d == nullptr) {
    return ErrNotFound;
  }
  d->Name = std::string(name);
  return *d;
}

Status MemoryStore::UpdateDeviceSeen(const Context&, std::string_view device_id, Time at) {
  WriterLock lock(mu_);
  Device* d = findDeviceLocked(device_id);
  if (d == nullptr) {
    return ErrNotFound;
  }
  if (d->Blocked()) {
    return ErrForbidden;
  }
  d->LastSeenAt = at.UTC();
  return OkStatus();
}

Status MemoryStore::BlockDevice(const Context&, std::string_view device_id, Time at) {
  WriterLock lock(mu_);
  Device* d = findDeviceLocked(device_id);
  if (d == nullptr) {
    return ErrNotFound;
  }
  d->BlockedAt = at.UTC();
  endpoints_.erase(d->ID);
  for (auto& [key, m] : memberships_) {
    if (key.second == device_id) {
      m.State = kMembershipStateBlocked;
      m.AutoConnect = false;
    }
  }
  return OkStatus();
}

Status MemoryStore::UnblockDevice(const Context&, std::string_view device_id) {
  WriterLock lock(mu_);
  Device* d = findDeviceLocked(device_id);
  if (d == nullptr) {
    return ErrNotFound;
  }
  d->BlockedAt.reset();
  pruneUnblockedOrphan(d->ID);
  return OkStatus();
}

// --- endpoints ---

Status MemoryStore::ReplaceEndpoints(const Context&, std::string_view device_id,
                                     const std::vector<Endpoint>& endpoints) {
  WriterLock lock(mu_);
  Device* d = findDeviceLocked(device_id);
  if (d == nullptr) {
    return ErrNotFound;
  }
  if (d->Blocked()) {
    return ErrForbidden;
  }
  if (endpoints.empty()) {
    endpoints_.erase(d->ID);
  } else {
    endpoints_[d->ID] = endpoints;
  }
  return OkStatus();
}

Result<std::vector<Endpoint>> MemoryStore::Endpoints(const Context&, std::string_view device_id) {
  ReaderLock lock(mu_);
  const Device* d = findDeviceLocked(device_id);
  if (d == nullptr) {
    return ErrNotFound;
  }
  if (d->Blocked()) {
    return ErrForbidden;
  }
  return endpointsLocked(d->ID);
}

// --- networks ---

Result<Network> MemoryStore::CreateNetwork(const Context&, const Network& network) {
  WriterLock lock(mu_);
  if (networks_.contains(network.ID)) {
    return ErrNetworkAlreadyExists;
  }
  auto name = NormalizeNetworkName(network.Name);
  if (!name) {
    return name.error();
  }
  if (network_names_.contains(*name)) {
    return ErrNetworkAlreadyExists;
  }
  Network n = network;
  n.Name = std::move(*name);
  auto proof = NormalizeNetworkJoinProof(n);
  if (!proof) {
    return proof.error();
  }
  if (network_proof_.contains(proof->JoinProofSelector)) {
    return ErrNetworkAlreadyExists;
  }
  auto policy = NormalizeNetworkPolicy(*proof);
  if (!policy) {
    return policy.error();
  }
  network_names_.emplace(policy->Name, policy->ID);
  network_proof_.emplace(policy->JoinProofSelector, policy->ID);
  networks_.emplace(policy->ID, *policy);
  return std::move(*policy);
}

Result<Network> MemoryStore::NetworkByID(const Context&, std::string_view network_id) {
  ReaderLock lock(mu_);
  const Network* n = findNetworkLocked(network_id);
  if (n == nullptr) {
    return ErrNotFound;
  }
  return *n;
}

Result<Network> MemoryStore::NetworkByName(const Context&, std::string_view name) {
  auto normalized = NormalizeNetworkName(name);
  if (!normalized) {
    return normalized.error();
  }
  ReaderLock lock(mu_);
  auto it = network_names_.find(*normalized);
  const Network* n = it == network_names_.end() ? nullptr : findNetworkLocked(it->second);
  if (n == nullptr) {
    return ErrNotFound;
  }
  return *n;
}

Result<Network> MemoryStore::NetworkByJoinProofSelector(const Context&, std::string_view selector) {
  std::string trimmed(strings::TrimSpace(selector));
  ReaderLock lock(mu_);
  auto it = network_proof_.find(trimmed);
  const Network* n = it == network_proof_.end() ? nullptr : findNetworkLocked(it->second);
  if (n == nullptr) {
    return ErrNotFound;
  }
  return *n;
}

Result<std::vector<Network>> MemoryStore::Networks(const Context&) {
  ReaderLock lock(mu_);
  std::vector<Network> out;
  out.reserve(networks_.size());
  for (const auto& [id, n] : networks_) {
    out.push_back(n);
  }
  std::sort(out.begin(), out.end(),
            [](const Network& a, const Network& b) { return a.Name < b.Name; });
  return out;
}

Result<Network> MemoryStore::RenameNetwork(const Context&, std::string_view network_id,
                                           std::string_view name, Time at) {
  WriterLock lock(mu_);
  Network* n = findNetworkLocked(network_id);
  if (n == nullptr) {
    return ErrNotFound;
  }
  auto normalized = NormalizeNetworkName(name);
  if (!normalized) {
    return normalized.error();
  }
  auto owner = network_names_.find(*normalized);
  if (owner != network_names_.end() && owner->second != n->ID) {
    return ErrNetworkAlreadyExists;
  }
  if (*normalized == n->Name) {
    return *n;
  }
  auto selector = NetworkJoinProofSelector(*normalized, n->JoinProofPublicKey);
  if (!selector) {
    return selector.error();
  }
  auto proof_owner = network_proof_.find(*selector);
  if (proof_owner != network_proof_.end() && proof_owner->second != n->ID) {
    return ErrNetworkAlreadyExists;
  }
  network_names_.erase(n->Name);
  network_proof_.erase(n->JoinProofSelector);
  n->Name = std::move(*normalized);
  n->JoinProofSelector = std::move(*selector);
  n->UpdatedAt = at.UTC();
  network_names_.emplace(n->Name, n->ID);
  network_proof_.emplace(n->JoinProofSelector, n->ID);
  return *n;
}

Status MemoryStore::DeleteNetwork(const Context&, std::string_view network_id) {
  WriterLock lock(mu_);
  Network* n = findNetworkLocked(network_id);
  if (n == nullptr) {
    return ErrNotFound;
  }
  std::vector<std::string> members;
  auto [first, last] = networkRangeLocked(n->ID);
  for (auto it = first; it != last; ++it) {
    members.push_back(it->first.second);
  }
  memberships_.erase(first, last);
  network_names_.erase(n->Name);
  network_proof_.erase(n->JoinProofSelector);
  networks_.erase(n->ID);
  for (const std::string& device_id : members) {
    pruneUnblockedOrphan(device_id);
  }
  return OkStatus();
}

Result<Network> MemoryStore::UpdateNetworkJoinProof(const Context&, std::string_view network_id,
                                                    std::string_view selector,
                                                    std::span<const uint8_t> public_key, Time at) {
  WriterLock lock(mu_);
  Network* n = findNetworkLocked(network_id);
  if (n == nullptr) {
    return ErrNotFound;
  }
  Network candidate = *n;
  candidate.JoinProofSelector = std::string(strings::TrimSpace(selector));
  candidate.JoinProofPublicKey.assign(public_key.begin(), public_key.end());
  auto proof = NormalizeNetworkJoinProof(candidate);
  if (!proof) {
    return proof.error();
  }
  auto owner = network_proof_.find(proof->JoinProofSelector);
  if (owner != network_proof_.end() && owner->second != n->ID) {
    return ErrNetworkAlreadyExists;
  }
  network_proof_.erase(n->JoinProofSelector);
  n->JoinProofSelector = std::move(proof->JoinProofSelector);
  n->JoinProofPublicKey = std::move(proof->JoinProofPublicKey);
  n->UpdatedAt = at.UTC();
  network_proof_.emplace(n->JoinProofSelector, n->ID);
  return *n;
}

Result<Network> MemoryStore::UpdateNetworkBroadcastMode(const Context&, std::string_view network_id,
                                                        std::string_view mode, Time at) {
  WriterLock lock(mu_);
  Network* n = findNetworkLocked(network_id);
  if (n == nullptr) {
    return ErrNotFound;
  }
  auto normalized = NormalizeBroadcastMode(mode);
  if (!normalized) {
    return normalized.error();
  }
  n->BroadcastMode = std::move(*normalized);
  n->UpdatedAt = at.UTC();
  return *n;
}

Result<Network> MemoryStore::UpdateNetworkUnderlayIPMode(const Context&,
                                                         std::string_view network_id,
                                                         std::string_view mode, Time at) {
  WriterLock lock(mu_);
  Network* n = findNetworkLocked(network_id);
  if (n == nullptr) {
    return ErrNotFound;
  }
  auto normalized = NormalizeUnderlayIPMode(mode);
  if (!normalized) {
    return normalized.error();
  }
  n->UnderlayIPMode = std::move(*normalized);
  n->UpdatedAt = at.UTC();
  return *n;
}

Result<Network> MemoryStore::UpdateNetworkEndpointTTL(const Context&, std::string_view network_id,
                                                      int64_t seconds, Time at) {
  WriterLock lock(mu_);
  Network* n = findNetworkLocked(network_id);
  if (n == nullptr) {
    return ErrNotFound;
  }
  auto normalized = NormalizeEndpointTTLSeconds(seconds);
  if (!normalized) {
    return normalized.error();
  }
  n->EndpointTTLSeconds = *normalized;
  n->UpdatedAt = at.UTC();
  return *n;
}

Result<Network> MemoryStore::UpdateNetworkMemberLimit(const Context&, std::string_view network_id,
                                                      int64_t limit, Time at) {
  WriterLock lock(mu_);
  Network* n = findNetworkLocked(network_id);
  if (n == nullptr) {
    return ErrNotFound;
  }
  auto normalized = NormalizeNetworkMemberLimit(limit, n->VirtualIPv4CIDR);
  if (!normalized) {
    return normalized.error();
  }
  n->MemberLimit = *normalized;
  n->UpdatedAt = at.UTC();
  return *n;
}

// --- memberships ---

Result<Enrollment> MemoryStore::EnrollNetworkDevice(const Context&, const Device& device,
                                                    const control::NetworkMembership& membership) {
  WriterLock lock(mu_);
  const Network* network = findNetworkLocked(membership.NetworkID);
  if (network == nullptr) {
    return ErrNotFound;
  }
  Device* known = findDeviceLocked(device.ID);
  if (known != nullptr) {
    if (!sameBytes(known->PublicKey, device.PublicKey) || known->Blocked()) {
      return ErrForbidden;
    }
  } else if (auto owner = public_key_.find(keyText(device.PublicKey));
             owner != public_key_.end() && owner->second != device.ID) {
    return ErrForbidden;
  }
  control::NetworkMembership m = membership;
  m.DeviceID = device.ID;
  // The member limit (a device that is already a member passes) and the address allocation are
  // checked here, before the first change, so a failed enrolment leaves the store as it was.
  // Neither depends on the device record written below.
  auto prepared = prepareMembershipLocked(*network, m);
  if (!prepared) {
    return prepared.error();
  }
  if (known != nullptr) {
    known->LastSeenAt = device.LastSeenAt.UTC();
  } else {
    known = &devices_.emplace(device.ID, device).first->second;
    public_key_.emplace(keyText(device.PublicKey), device.ID);
  }
  memberships_[membershipKey(prepared->NetworkID, prepared->DeviceID)] = *prepared;
  return Enrollment{*known, std::move(*prepared)};
}

Result<NetworkMembership> MemoryStore::UpsertNetworkMembership(
    const Context&, const control::NetworkMembership& membership) {
  WriterLock lock(mu_);
  const Network* network = findNetworkLocked(membership.NetworkID);
  if (network == nullptr) {
    return ErrNotFound;
  }
  const Device* d = findDeviceLocked(membership.DeviceID);
  if (d == nullptr) {
    return ErrNotFound;
  }
  if (d->Blocked()) {
    return ErrForbidden;
  }
  return upsertNetworkMembershipLocked(*network, membership);
}

Result<NetworkMembership> MemoryStore::NetworkMembership(const Context&,
                                                         std::string_view network_id,
                                                         std::string_view device_id) {
  ReaderLock lock(mu_);
  if (findNetworkLocked(network_id) == nullptr) {
    return ErrNotFound;
  }
  const Device* d = findDeviceLocked(device_id);
  if (d == nullptr) {
    return ErrNotFound;
  }
  if (d->Blocked()) {
    return ErrForbidden;
  }
  auto it = memberships_.find(membershipKey(network_id, device_id));
  if (it == memberships_.end()) {
    return ErrNotFound;
  }
  return it->second;
}

Status MemoryStore::DeleteNetworkMembership(const Context&, std::string_view network_id,
                                            std::string_view device_id) {
  WriterLock lock(mu_);
  if (findNetworkLocked(network_id) == nullptr || findDeviceLocked(device_id) == nullptr) {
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

Result<std::vector<NetworkPeer>> MemoryStore::NetworkMembers(const Context&,
                                                             std::string_view network_id) {
  ReaderLock lock(mu_);
  if (findNetworkLocked(network_id) == nullptr) {
    return ErrNotFound;
  }
  std::vector<NetworkPeer> out;
  auto [first, last] = networkRangeLocked(network_id);
  for (auto it = first; it != last; ++it) {
    const Device* d = findDeviceLocked(it->first.second);
    if (d != nullptr) {
      out.push_back(NetworkPeer{*d, it->second, endpointsLocked(d->ID)});
    }
  }
  // The range is in device ID order, so a stable sort by name leaves ties by ID.
  std::stable_sort(out.begin(), out.end(), [](const NetworkPeer& a, const NetworkPeer& b) {
    return a.Device.Name < b.Device.Name;
  });
  return out;
}

Result<std::vector<NetworkMembershipView>> MemoryStore::NetworkMembershipsByDevice(
    const Context&, std::string_view device_id) {
  ReaderLock lock(mu_);
  const Device* d = findDeviceLocked(device_id);
  if (d == nullptr) {
    return ErrNotFound;
  }
  if (d->Blocked()) {
    return ErrForbidden;
  }
  std::vector<NetworkMembershipView> out;
  for (const auto& [key, m] : memberships_) {
    if (key.second != device_id) {
      continue;
    }
    if (const Network* n = findNetworkLocked(key.first); n != nullptr) {
      out.push_back(NetworkMembershipView{*n, m});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const NetworkMembershipView& a, const NetworkMembershipView& b) {
              return a.Network.Name < b.Network.Name;
            });
  return out;
}

Result<std::vector<NetworkPeer>> MemoryStore::NetworkPeers(const Context&,
                                                           std::string_view device_id,
                                                           std::string_view network_id) {
  ReaderLock lock(mu_);
  if (findNetworkLocked(network_id) == nullptr) {
    return ErrNotFound;
  }
  const Device* requester = findDeviceLocked(device_id);
  if (requester == nullptr) {
    return ErrNotFound;
  }
  if (requester->Blocked()) {
    return ErrForbidden;
  }
  auto own = memberships_.find(membershipKey(network_id, device_id));
  if (own == memberships_.end() || own->second.State != kMembershipStateActive) {
    return ErrForbidden;
  }
  std::vector<NetworkPeer> out;
  if (!own->second.AutoConnect) {
    return out;
  }
  // The range is in device ID order, which is the order of the listing.
  auto [first, last] = networkRangeLocked(network_id);
  for (auto it = first; it != last; ++it) {
    const control::NetworkMembership& m = it->second;
    if (it->first.second == device_id || m.State != kMembershipStateActive || !m.AutoConnect) {
      continue;
    }
    const Device* d = findDeviceLocked(it->first.second);
    if (d != nullptr && !d->Blocked()) {
      out.push_back(NetworkPeer{*d, m, endpointsLocked(d->ID)});
    }
  }
  return out;
}

}  // namespace corvanlink::control
