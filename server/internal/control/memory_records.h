#pragma once

// MemoryRecords: every record of a store held in process memory, with the indexes that find them.
// A plain value without a lock: copying it gives independent records, which is how the JSON store
// tries a change on a copy and keeps it only once the copy is saved.

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/internal/control/records.h"

namespace corvanlink::control {

class MemoryRecords final : public Records {
 public:
  // (network ID, device ID). Ordered, so one network's memberships are adjacent and in device ID
  // order.
  using MembershipKey = std::pair<std::string, std::string>;

  // Devices.
  Result<std::optional<Device>> FindDevice(std::string_view id) override;
  Result<std::optional<Device>> FindDeviceByPublicKey(std::span<const uint8_t> key) override;
  Result<std::vector<Device>> AllDevices() override;
  Status PutDevice(const Device& device) override;
  Status DeleteDevice(std::string_view id) override;

  // Endpoints, kept in the order given.
  Result<std::vector<Endpoint>> FindEndpoints(std::string_view device_id) override;
  Status PutEndpoints(std::string_view device_id, const std::vector<Endpoint>& endpoints) override;

  // Networks.
  Result<std::optional<Network>> FindNetwork(std::string_view id) override;
  Result<std::optional<Network>> FindNetworkByName(std::string_view name) override;
  Result<std::optional<Network>> FindNetworkBySelector(std::string_view selector) override;
  Result<std::vector<Network>> AllNetworks() override;
  Status PutNetwork(const Network& network) override;
  Status DeleteNetwork(std::string_view id) override;

  // Memberships.
  Result<std::optional<NetworkMembership>> FindMembership(std::string_view network_id,
                                                          std::string_view device_id) override;
  Result<std::vector<NetworkMembership>> MembershipsOfNetwork(std::string_view network_id) override;
  Result<std::vector<NetworkMembership>> MembershipsOfDevice(std::string_view device_id) override;
  Result<int64_t> CountMemberships(std::string_view network_id) override;
  Result<std::optional<DeviceID>> FindVirtualIPHolder(std::string_view network_id,
                                                      std::string_view ip) override;
  Result<std::vector<NetworkPeer>> MembersOfNetwork(std::string_view network_id) override;
  Status PutMembership(const NetworkMembership& membership) override;
  Status DeleteMembership(std::string_view network_id, std::string_view device_id) override;

  // Every record in key order, for a codec that writes them out.
  const std::map<std::string, Device, std::less<>>& devices() const { return devices_; }
  const std::map<std::string, std::vector<Endpoint>, std::less<>>& endpoints() const {
    return endpoints_;
  }
  const std::map<std::string, Network, std::less<>>& networks() const { return networks_; }
  const std::map<MembershipKey, NetworkMembership>& memberships() const { return memberships_; }

 private:
  // The memberships of one network: [first, last).
  using membershipMap = std::map<MembershipKey, NetworkMembership>;
  std::pair<membershipMap::const_iterator, membershipMap::const_iterator> networkRange(
      std::string_view network_id) const;

  std::map<std::string, Device, std::less<>> devices_;
  // Raw public key bytes, as text, to device ID.
  std::unordered_map<std::string, std::string> public_key_;
  std::map<std::string, std::vector<Endpoint>, std::less<>> endpoints_;
  std::map<std::string, Network, std::less<>> networks_;
  std::unordered_map<std::string, std::string> network_names_;
  std::unordered_map<std::string, std::string> network_selectors_;
  membershipMap memberships_;
  // (device ID, network ID) of every membership, so that a device's are found without a scan.
  std::set<std::pair<std::string, std::string>, std::less<>> device_index_;
};

}  // namespace corvanlink::control
