/*
 * Implements Records with in-memory maps. Every Put and Delete keeps the side indexes (public key,
 * network name, join-proof selector, device to network) in step with the primary maps, and an
 * indexed lookup goes through the index to an ID, then to the primary map. Memberships are keyed
 * by (network, device), so one network's memberships form a contiguous run, while a device's
 * memberships are found through device_index_.
 */
#include "server/internal/control/memory_records.h"

#include "platform/strings.h"

namespace corvanlink::control {
namespace {

// Gives the text form that public_key_ is keyed by; every put, erase and lookup of that index goes
// through it, so the keys match.
std::string keyText(std::span<const uint8_t> key) { return std::string(strings::View(key)); }

// Returns a copy of the mapped value, so editing the result changes nothing stored until it is put
// back.
template <typename Map, typename Key>
std::optional<typename Map::mapped_type> findIn(const Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) {
    return std::nullopt;
  }
  return it->second;
}

// The record that an index names by key, if any.
template <typename Index, typename Map>
std::optional<typename Map::mapped_type> findByIndex(const Index& index, const Map& map,
                                                     const std::string& key) {
  auto it = index.find(key);
  if (it == index.end()) {
    return std::nullopt;
  }
  return findIn(map, it->second);
}

}  // namespace

std::pair<MemoryRecords::membershipMap::const_iterator,
          MemoryRecords::membershipMap::const_iterator>
MemoryRecords::networkRange(std::string_view network_id) const {
  // The empty device ID sorts before every other, so this lands on the network's first membership;
  // when the network has none, the loop below never advances and the range is empty.
  auto first = memberships_.lower_bound(MembershipKey(network_id, ""));
  auto last = first;
  while (last != memberships_.end() && last->first.first == network_id) {
    ++last;
  }
  return {first, last};
}

// --- devices ---

Result<std::optional<Device>> MemoryRecords::FindDevice(std::string_view id) {
  return findIn(devices_, id);
}

Result<std::optional<Device>> MemoryRecords::FindDeviceByPublicKey(std::span<const uint8_t> key) {
  return findByIndex(public_key_, devices_, keyText(key));
}

Result<std::vector<Device>> MemoryRecords::AllDevices() {
  std::vector<Device> out;
  out.reserve(devices_.size());
  for (const auto& [id, d] : devices_) {
    out.push_back(d);
  }
  return out;
}

Status MemoryRecords::PutDevice(const Device& device) {
  auto it = devices_.find(device.ID);
  if (it != devices_.end()) {
    // The old key's entry is erased first, so after a key change the device is no longer found by
    // its old key.
    public_key_.erase(keyText(it->second.PublicKey));
    it->second = device;
  } else {
    devices_.emplace(device.ID, device);
  }
  public_key_.insert_or_assign(keyText(device.PublicKey), device.ID);
  return OkStatus();
}

Status MemoryRecords::DeleteDevice(std::string_view id) {
  auto it = devices_.find(id);
  if (it == devices_.end()) {
    return OkStatus();
  }
  public_key_.erase(keyText(it->second.PublicKey));
  // The device's endpoints go with it; its memberships and their device_index_ entries stay.
  if (auto e = endpoints_.find(id); e != endpoints_.end()) {
    endpoints_.erase(e);
  }
  devices_.erase(it);
  return OkStatus();
}

// --- endpoints ---

Result<std::vector<Endpoint>> MemoryRecords::FindEndpoints(std::string_view device_id) {
  // No stored list, or an unknown device, gives an empty list rather than an error.
  return findIn(endpoints_, device_id).value_or(std::vector<Endpoint>{});
}

Status MemoryRecords::PutEndpoints(std::string_view device_id,
                                   const std::vector<Endpoint>& endpoints) {
  // An empty list erases the entry, so endpoints_ never holds an empty vector.
  if (endpoints.empty()) {
    if (auto it = endpoints_.find(device_id); it != endpoints_.end()) {
      endpoints_.erase(it);
    }
  } else {
    endpoints_.insert_or_assign(std::string(device_id), endpoints);
  }
  return OkStatus();
}

// --- networks ---

Result<std::optional<Network>> MemoryRecords::FindNetwork(std::string_view id) {
  return findIn(networks_, id);
}

Result<std::optional<Network>> MemoryRecords::FindNetworkByName(std::string_view name) {
  return findByIndex(network_names_, networks_, std::string(name));
}

Result<std::optional<Network>> MemoryRecords::FindNetworkBySelector(std::string_view selector) {
  return findByIndex(network_selectors_, networks_, std::string(selector));
}

Result<std::vector<Network>> MemoryRecords::AllNetworks() {
  std::vector<Network> out;
  out.reserve(networks_.size());
  for (const auto& [id, n] : networks_) {
    out.push_back(n);
  }
  return out;
}

Status MemoryRecords::PutNetwork(const Network& network) {
  auto it = networks_.find(network.ID);
  if (it != networks_.end()) {
    // As with devices, the old name and selector entries are dropped first, so a renamed network
    // is not found by its old name.
    network_names_.erase(it->second.Name);
    network_selectors_.erase(it->second.JoinProofSelector);
    it->second = network;
  } else {
    networks_.emplace(network.ID, network);
  }
  network_names_.insert_or_assign(network.Name, network.ID);
  network_selectors_.insert_or_assign(network.JoinProofSelector, network.ID);
  return OkStatus();
}

Status MemoryRecords::DeleteNetwork(std::string_view id) {
  auto it = networks_.find(id);
  if (it == networks_.end()) {
    return OkStatus();
  }
  auto [first, last] = networkRange(id);
  // The index entries are erased while the range's iterators are still valid; erasing the
  // memberships first would invalidate them.
  for (auto m = first; m != last; ++m) {
    device_index_.erase({m->first.second, m->first.first});
  }
  memberships_.erase(first, last);
  network_names_.erase(it->second.Name);
  network_selectors_.erase(it->second.JoinProofSelector);
  networks_.erase(it);
  return OkStatus();
}

// --- memberships ---

Result<std::optional<NetworkMembership>> MemoryRecords::FindMembership(std::string_view network_id,
                                                                       std::string_view device_id) {
  return findIn(memberships_, MembershipKey(network_id, device_id));
}

Result<std::vector<NetworkMembership>> MemoryRecords::MembershipsOfNetwork(
    std::string_view network_id) {
  std::vector<NetworkMembership> out;
  auto [first, last] = networkRange(network_id);
  for (auto it = first; it != last; ++it) {
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<NetworkMembership>> MemoryRecords::MembershipsOfDevice(
    std::string_view device_id) {
  std::vector<NetworkMembership> out;
  // device_index_ is ordered by (device, network), and the empty network ID starts the walk at
  // this device's first entry, so results come in network ID order.
  for (auto it = device_index_.lower_bound(std::pair(std::string(device_id), std::string()));
       it != device_index_.end() && it->first == device_id; ++it) {
    // The index pair is swapped back to (network, device) to form the membership key.
    out.push_back(memberships_.at(MembershipKey(it->second, it->first)));
  }
  return out;
}

Result<int64_t> MemoryRecords::CountMemberships(std::string_view network_id) {
  auto [first, last] = networkRange(network_id);
  return static_cast<int64_t>(std::distance(first, last));
}

Result<std::optional<DeviceID>> MemoryRecords::FindVirtualIPHolder(std::string_view network_id,
                                                                   std::string_view ip) {
  auto [first, last] = networkRange(network_id);
  for (auto it = first; it != last; ++it) {
    // Scanned in device ID order, so when two members share an address, the one with the lower
    // device ID is reported.
    if (it->second.VirtualIP == ip) {
      return std::optional<DeviceID>(it->first.second);
    }
  }
  return std::optional<DeviceID>();
}

Result<std::vector<NetworkPeer>> MemoryRecords::MembersOfNetwork(std::string_view network_id) {
  std::vector<NetworkPeer> out;
  auto [first, last] = networkRange(network_id);
  for (auto it = first; it != last; ++it) {
    // A membership whose device record is gone is left out rather than reported.
    auto d = devices_.find(it->first.second);
    if (d != devices_.end()) {
      out.push_back(NetworkPeer{d->second, it->second,
                                findIn(endpoints_, d->first).value_or(std::vector<Endpoint>{})});
    }
  }
  return out;
}

Status MemoryRecords::PutMembership(const NetworkMembership& membership) {
  memberships_.insert_or_assign(MembershipKey(membership.NetworkID, membership.DeviceID),
                                membership);
  // emplace leaves an existing pair alone, so putting the same membership again keeps one index
  // entry.
  device_index_.emplace(membership.DeviceID, membership.NetworkID);
  return OkStatus();
}

Status MemoryRecords::DeleteMembership(std::string_view network_id, std::string_view device_id) {
  // Both erases do nothing when the membership is absent, so deleting twice succeeds.
  memberships_.erase(MembershipKey(network_id, device_id));
  device_index_.erase(std::pair(std::string(device_id), std::string(network_id)));
  return OkStatus();
}

}  // namespace corvanlink::control
