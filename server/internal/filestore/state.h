#pragma once

// State: everything a JSON store holds, in memory, with the store operations that read and
// change it. It is a plain value without a lock: copying it gives an independent state, which is
// how a change is tried on a copy and kept only once the copy is saved.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/time.h"
#include "server/internal/control/model.h"
#include "server/internal/control/store.h"

namespace corvanlink::filestore {

class State {
 public:
  // The content of a store file: version 2, every record validated, and every membership given
  // a valid, unique virtual address. Errors name the first problem found.
  static Result<State> Decode(std::string_view bytes);
  // The store file for this state: the exact document, two-space indented, one final newline.
  Result<std::string> Encode() const;

  // Reading operations; the results are copies.
  Result<control::Device> DeviceByID(std::string_view id) const;
  Result<control::Device> DeviceByPublicKey(std::span<const uint8_t> key) const;
  std::vector<control::Device> Devices() const;
  Result<std::vector<control::Endpoint>> Endpoints(std::string_view device_id) const;
  Result<control::Network> NetworkByID(std::string_view id) const;
  Result<control::Network> NetworkByName(std::string_view name) const;
  Result<control::Network> NetworkByJoinProofSelector(std::string_view selector) const;
  std::vector<control::Network> Networks() const;
  Result<control::NetworkMembership> NetworkMembership(std::string_view network_id,
                                                       std::string_view device_id) const;
  Result<std::vector<control::NetworkPeer>> NetworkMembers(std::string_view network_id) const;
  Result<std::vector<control::NetworkMembershipView>> NetworkMembershipsByDevice(
      std::string_view device_id) const;
  Result<std::vector<control::NetworkPeer>> NetworkPeers(std::string_view device_id,
                                                         std::string_view network_id) const;

  // Changing operations. Each makes all its checks before its first change, so a failed one
  // leaves the state as it was.
  Result<control::Device> CreateDevice(const control::Device& device);
  Result<control::Device> RenameDevice(std::string_view id, std::string_view name);
  Status UpdateDeviceSeen(std::string_view id, Time at);
  Status BlockDevice(std::string_view id, Time at);
  Status UnblockDevice(std::string_view id);
  Status ReplaceEndpoints(std::string_view device_id, const std::vector<control::Endpoint>& list);
  Result<control::Network> CreateNetwork(const control::Network& network);
  Result<control::Network> RenameNetwork(std::string_view id, std::string_view name, Time at);
  Status DeleteNetwork(std::string_view id);
  Result<control::Network> UpdateNetworkJoinProof(std::string_view id, std::string_view selector,
                                                  std::span<const uint8_t> key, Time at);
  Result<control::Network> UpdateNetworkBroadcastMode(std::string_view id, std::string_view mode,
                                                      Time at);
  Result<control::Network> UpdateNetworkUnderlayIPMode(std::string_view id, std::string_view mode,
                                                       Time at);
  Result<control::Network> UpdateNetworkEndpointTTL(std::string_view id, int64_t seconds, Time at);
  Result<control::Network> UpdateNetworkMemberLimit(std::string_view id, int64_t limit, Time at);
  Result<control::Enrollment> EnrollNetworkDevice(const control::Device& device,
                                                  const control::NetworkMembership& membership);
  Result<control::NetworkMembership> UpsertNetworkMembership(const control::NetworkMembership& m);
  Status DeleteNetworkMembership(std::string_view network_id, std::string_view device_id);
  // Presence times (state_presence.cpp).
  Status WritePresence(std::span<const control::PresenceUpdate> updates);

 private:
  // (network ID, device ID); ordered, so one network's memberships are adjacent, in device ID
  // order, and the whole map is in the order the file lists them.
  using membershipKey = std::pair<std::string, std::string>;
  using membershipMap = std::map<membershipKey, control::NetworkMembership>;
  using membershipRange = std::pair<membershipMap::const_iterator, membershipMap::const_iterator>;

  // The index key of a public key: its raw bytes as text.
  static std::string keyText(std::span<const uint8_t> key);

  const control::Device* findDevice(std::string_view id) const;
  const control::Network* findNetwork(std::string_view id) const;
  membershipRange networkRange(std::string_view network_id) const;
  std::vector<control::Endpoint> endpointsOf(const std::string& device_id) const;
  int64_t networkMemberCount(std::string_view network_id) const;
  bool virtualIPTaken(std::string_view network_id, std::string_view device_id,
                      std::string_view ip) const;
  Result<std::string> allocateVirtualIP(const std::string& device_id,
                                        const control::Network& network) const;
  // The membership as upsertNetworkMembership would store it, or why it cannot be; changes
  // nothing.
  Result<control::NetworkMembership> prepareMembership(const control::Network& network,
                                                       control::NetworkMembership m) const;
  Result<control::NetworkMembership> upsertNetworkMembership(const control::Network& network,
                                                             const control::NetworkMembership& m);
  // Deletes the device, its key entry and its endpoints when it exists, is not blocked and has
  // no membership left.
  void pruneUnblockedOrphan(const std::string& device_id);
  // Gives every membership a usable address of its network's range that no other member of the
  // network holds; the first membership in key order keeps a contested address.
  Status repairVirtualIPs();

  // Ordered by ID: the order of the file.
  std::map<std::string, control::Device, std::less<>> devices_;
  // Raw public key bytes, as text, to device ID.
  std::unordered_map<std::string, std::string> public_key_;
  std::map<std::string, std::vector<control::Endpoint>, std::less<>> endpoints_;
  std::map<std::string, control::Network, std::less<>> networks_;
  std::unordered_map<std::string, std::string> network_names_;
  std::unordered_map<std::string, std::string> network_proof_;
  membershipMap memberships_;
};

}  // namespace corvanlink::filestore
