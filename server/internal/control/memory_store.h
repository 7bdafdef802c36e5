/*
 * Declares a Store whose records live only in process maps, all guarded by the single SharedMutex
 * mu_. Devices and networks are ordered maps keyed by ID. Text indexes sit beside them: public key
 * bytes to device ID, plus two more beside networks_. Endpoints are one list per device ID.
 * Memberships share one map keyed by (network ID, device ID), so one network's members form a
 * contiguous range. Members marked REQUIRES_SHARED need mu_ held at least shared, and those marked
 * REQUIRES need it exclusive, which lets the thread-safety annotations check callers.
 */
#pragma once

// MemoryStore: the Store kept in process memory, lost when the process ends. It is the
// reference for the store contract that the persistent backends share.

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sync.h"
#include "server/internal/control/store.h"

namespace corvanlink::control {

// Every override reaches its data only through the fields guarded by mu_, so destroying the object
// drops every record.
class MemoryStore final : public Store {
 public:
  // Copying is deleted because the guarded maps and their mutex belong together; stores are passed
  // by pointer, as NewMemoryStore's unique_ptr shows.
  MemoryStore() = default;
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  // Devices.
  Result<control::Device> CreateDevice(const Context& ctx, const control::Device& device) override;
  Result<control::Device> DeviceByID(const Context& ctx, std::string_view device_id) override;
  Result<control::Device> DeviceByPublicKey(const Context& ctx,
                                            std::span<const uint8_t> public_key) override;
  Result<std::vector<control::Device>> Devices(const Context& ctx) override;
  Result<control::Device> RenameDevice(const Context& ctx, std::string_view device_id,
                                       std::string_view name) override;
  Status UpdateDeviceSeen(const Context& ctx, std::string_view device_id, Time at) override;
  Status BlockDevice(const Context& ctx, std::string_view device_id, Time at) override;
  Status UnblockDevice(const Context& ctx, std::string_view device_id) override;

  // Endpoints.
  Status ReplaceEndpoints(const Context& ctx, std::string_view device_id,
                          const std::vector<control::Endpoint>& endpoints) override;
  Result<std::vector<control::Endpoint>> Endpoints(const Context& ctx,
                                                   std::string_view device_id) override;

  // Networks.
  Result<control::Network> CreateNetwork(const Context& ctx,
                                         const control::Network& network) override;
  Result<control::Network> NetworkByID(const Context& ctx, std::string_view network_id) override;
  Result<control::Network> NetworkByName(const Context& ctx, std::string_view name) override;
  Result<control::Network> NetworkByJoinProofSelector(const Context& ctx,
                                                      std::string_view selector) override;
  Result<std::vector<control::Network>> Networks(const Context& ctx) override;
  Result<control::Network> RenameNetwork(const Context& ctx, std::string_view network_id,
                                         std::string_view name, Time at) override;
  Status DeleteNetwork(const Context& ctx, std::string_view network_id) override;
  Result<control::Network> UpdateNetworkJoinProof(const Context& ctx, std::string_view network_id,
                                                  std::string_view selector,
                                                  std::span<const uint8_t> public_key,
                                                  Time at) override;
  Result<control::Network> UpdateNetworkBroadcastMode(const Context& ctx,
                                                      std::string_view network_id,
                                                      std::string_view mode, Time at) override;
  Result<control::Network> UpdateNetworkUnderlayIPMode(const Context& ctx,
                                                       std::string_view network_id,
                                                       std::string_view mode, Time at) override;
  Result<control::Network> UpdateNetworkEndpointTTL(const Context& ctx, std::string_view network_id,
                                                    int64_t seconds, Time at) override;
  Result<control::Network> UpdateNetworkMemberLimit(const Context& ctx, std::string_view network_id,
                                                    int64_t limit, Time at) override;

  // Memberships.
  Result<Enrollment> EnrollNetworkDevice(const Context& ctx, const control::Device& device,
                                         const control::NetworkMembership& membership) override;
  Result<control::NetworkMembership> UpsertNetworkMembership(
      const Context& ctx, const control::NetworkMembership& membership) override;
  Result<control::NetworkMembership> NetworkMembership(const Context& ctx,
                                                       std::string_view network_id,
                                                       std::string_view device_id) override;
  Status DeleteNetworkMembership(const Context& ctx, std::string_view network_id,
                                 std::string_view device_id) override;
  Result<std::vector<control::NetworkPeer>> NetworkMembers(const Context& ctx,
                                                           std::string_view network_id) override;
  Result<std::vector<control::NetworkMembershipView>> NetworkMembershipsByDevice(
      const Context& ctx, std::string_view device_id) override;
  Result<std::vector<control::NetworkPeer>> NetworkPeers(const Context& ctx,
                                                         std::string_view device_id,
                                                         std::string_view network_id) override;

  // Presence (memory_store_presence.cpp).
  Status WritePresence(const Context& ctx, std::span<const PresenceUpdate> updates) override;

 private:
  // (network ID, device ID). Ordered, so the memberships of one network are adjacent and come in
  // device ID order.
  using membershipKey = std::pair<std::string, std::string>;
  using membershipMap = std::map<membershipKey, control::NetworkMembership>;

  // Returns a pointer into devices_ while only a shared lock is required. A caller may read
  // through it, but may write only while holding mu_ exclusively. The pointer stays valid until
  // that map entry is erased.
  control::Device* findDeviceLocked(std::string_view id) REQUIRES_SHARED(mu_);
  // Same pointer contract as findDeviceLocked; networks_ uses std::less<>, so a string_view can be
  // looked up without building a std::string.
  control::Network* findNetworkLocked(std::string_view id) REQUIRES_SHARED(mu_);
  // The memberships of one network: [first, last).
  std::pair<membershipMap::iterator, membershipMap::iterator> networkRangeLocked(
      std::string_view network_id) REQUIRES_SHARED(mu_);
  // Takes a std::string because endpoints_ is an unordered_map without a transparent hash, which
  // cannot be searched with a string_view.
  std::vector<control::Endpoint> endpointsLocked(const std::string& device_id) REQUIRES_SHARED(mu_);

  // The membership as it would be stored, or the reason it cannot be; changes nothing.
  Result<control::NetworkMembership> prepareMembershipLocked(const control::Network& network,
                                                             control::NetworkMembership m)
      REQUIRES_SHARED(mu_);
  // Needs mu_ exclusively, unlike prepareMembershipLocked, because this one may write
  // memberships_.
  Result<control::NetworkMembership> upsertNetworkMembershipLocked(
      const control::Network& network, const control::NetworkMembership& m) REQUIRES(mu_);
  // Requires only a shared hold and writes nothing, so nothing reserves the address it returns
  // until a membership carrying it is stored.
  Result<std::string> allocateVirtualIP(const std::string& device_id,
                                        const control::Network& network) REQUIRES_SHARED(mu_);
  int64_t networkMemberCount(std::string_view network_id) REQUIRES_SHARED(mu_);
  bool virtualIPTaken(std::string_view network_id, std::string_view device_id, std::string_view ip)
      REQUIRES_SHARED(mu_);
  // Deletes the device, its key entry and its endpoints when it exists, is not blocked and has
  // no membership left.
  void pruneUnblockedOrphan(const std::string& device_id) REQUIRES(mu_);

  // One reader-writer lock for every map below, so a change spanning several maps is seen by any
  // reader that holds mu_ either all at once or not at all.
  SharedMutex mu_;
  // Keyed by device ID; the transparent std::less<> comparator accepts string_view keys.
  std::map<std::string, control::Device, std::less<>> devices_ GUARDED_BY(mu_);
  // Raw public key bytes, as text, to device ID.
  std::unordered_map<std::string, std::string> public_key_ GUARDED_BY(mu_);
  // Keyed by device ID with std::string keys; see endpointsLocked.
  std::unordered_map<std::string, std::vector<control::Endpoint>> endpoints_ GUARDED_BY(mu_);
  std::map<std::string, control::Network, std::less<>> networks_ GUARDED_BY(mu_);
  // These two indexes, like public_key_, map text to text and have to change together with the
  // records they point at, under one exclusive hold of mu_, or an index lookup and the record
  // could disagree.
  std::unordered_map<std::string, std::string> network_names_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> network_proof_ GUARDED_BY(mu_);
  // Ordered by (network ID, device ID), so the memberships of a network can be walked as the
  // single range networkRangeLocked returns.
  membershipMap memberships_ GUARDED_BY(mu_);
};

// A store with nothing in it.
std::unique_ptr<MemoryStore> NewMemoryStore();

}  // namespace corvanlink::control
