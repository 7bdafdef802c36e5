#pragma once

// Records: what a store backend keeps, seen from inside one of its transactions. The engine
// (engine.h) makes every decision of the store contract: checks and their order, normalisation,
// member limits, address allocation and pruning. A backend only finds, puts and deletes records
// and keeps its own indexes, cascades and counters consistent.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "server/internal/control/model.h"

namespace corvanlink::control {

class Records {
 public:
  virtual ~Records() = default;

  // Devices.
  virtual Result<std::optional<Device>> FindDevice(std::string_view id) = 0;
  virtual Result<std::optional<Device>> FindDeviceByPublicKey(std::span<const uint8_t> key) = 0;
  // Every device, in any order.
  virtual Result<std::vector<Device>> AllDevices() = 0;
  // Inserts the device or replaces the one with its ID.
  virtual Status PutDevice(const Device& device) = 0;
  // Deletes the device and its endpoints. REQUIRES: the device has no membership.
  virtual Status DeleteDevice(std::string_view id) = 0;

  // Endpoints.
  virtual Result<std::vector<Endpoint>> FindEndpoints(std::string_view device_id) = 0;
  // The device's endpoint list becomes endpoints; an empty list leaves it with none.
  virtual Status PutEndpoints(std::string_view device_id,
                              const std::vector<Endpoint>& endpoints) = 0;

  // Networks.
  virtual Result<std::optional<Network>> FindNetwork(std::string_view id) = 0;
  // By normalised name, and by trimmed join proof selector.
  virtual Result<std::optional<Network>> FindNetworkByName(std::string_view name) = 0;
  virtual Result<std::optional<Network>> FindNetworkBySelector(std::string_view selector) = 0;
  // Every network, in any order.
  virtual Result<std::vector<Network>> AllNetworks() = 0;
  // Inserts the network or replaces the one with its ID.
  virtual Status PutNetwork(const Network& network) = 0;
  // Deletes the network and its memberships.
  virtual Status DeleteNetwork(std::string_view id) = 0;

  // Memberships.
  virtual Result<std::optional<NetworkMembership>> FindMembership(std::string_view network_id,
                                                                  std::string_view device_id) = 0;
  // The memberships of a network, and of a device, in any order.
  virtual Result<std::vector<NetworkMembership>> MembershipsOfNetwork(
      std::string_view network_id) = 0;
  virtual Result<std::vector<NetworkMembership>> MembershipsOfDevice(
      std::string_view device_id) = 0;
  virtual Result<int64_t> CountMemberships(std::string_view network_id) = 0;
  // The device that holds the virtual address ip in the network, if any.
  virtual Result<std::optional<DeviceID>> FindVirtualIPHolder(std::string_view network_id,
                                                              std::string_view ip) = 0;
  // Every member of a network with its device and endpoints, in any order.
  virtual Result<std::vector<NetworkPeer>> MembersOfNetwork(std::string_view network_id) = 0;
  // Inserts the membership or replaces the one with its network and device.
  virtual Status PutMembership(const NetworkMembership& membership) = 0;
  virtual Status DeleteMembership(std::string_view network_id, std::string_view device_id) = 0;
};

}  // namespace corvanlink::control
