#pragma once

// Engine: the store contract written once. Every operation's checks, their order, normalisation,
// member limits, address allocation and orphan pruning live here, over Records; a backend derives
// from Engine and only runs a function over its records in a read or a write transaction.

#include <functional>

#include "server/internal/control/records.h"
#include "server/internal/control/store.h"

namespace corvanlink::control {

class Engine : public Store {
 public:
  // NetworkRevision answers ErrNotOffered unless a backend overrides it.
  Result<uint64_t> NetworkRevision(const Context& ctx, std::string_view network_id) override;
  Result<control::NetworkMembership> UpdateNetworkMembership(const Context& ctx,
                                                             std::string_view network_id,
                                                             std::string_view device_id,
                                                             const MembershipChange& change) final;
  // One write transaction that applies ApplyPresenceUpdate to each record; a backend may write
  // the same rule more directly.
  Status WritePresence(const Context& ctx, std::span<const PresenceUpdate> updates) override;

  // Devices.
  Result<control::Device> CreateDevice(const Context& ctx, const control::Device& device) final;
  Result<control::Device> DeviceByID(const Context& ctx, std::string_view device_id) final;
  Result<control::Device> DeviceByPublicKey(const Context& ctx,
                                            std::span<const uint8_t> public_key) final;
  Result<std::vector<control::Device>> Devices(const Context& ctx) final;
  Result<control::Device> RenameDevice(const Context& ctx, std::string_view device_id,
                                       std::string_view name) final;
  Status UpdateDeviceSeen(const Context& ctx, std::string_view device_id, Time at) final;
  Status BlockDevice(const Context& ctx, std::string_view device_id, Time at) final;
  Status UnblockDevice(const Context& ctx, std::string_view device_id) final;

  // Endpoints.
  Status ReplaceEndpoints(const Context& ctx, std::string_view device_id,
                          const std::vector<control::Endpoint>& endpoints) final;
  Result<std::vector<control::Endpoint>> Endpoints(const Context& ctx,
                                                   std::string_view device_id) final;

  // Networks.
  Result<control::Network> CreateNetwork(const Context& ctx, const control::Network& network) final;
  Result<control::Network> NetworkByID(const Context& ctx, std::string_view network_id) final;
  Result<control::Network> NetworkByName(const Context& ctx, std::string_view name) final;
  Result<control::Network> NetworkByJoinProofSelector(const Context& ctx,
                                                      std::string_view selector) final;
  Result<std::vector<control::Network>> Networks(const Context& ctx) final;
  Result<control::Network> RenameNetwork(const Context& ctx, std::string_view network_id,
                                         std::string_view name, Time at) final;
  Status DeleteNetwork(const Context& ctx, std::string_view network_id) final;
  Result<control::Network> UpdateNetworkJoinProof(const Context& ctx, std::string_view network_id,
                                                  std::string_view selector,
                                                  std::span<const uint8_t> public_key,
                                                  Time at) final;
  Result<control::Network> UpdateNetworkBroadcastMode(const Context& ctx,
                                                      std::string_view network_id,
                                                      std::string_view mode, Time at) final;
  Result<control::Network> UpdateNetworkUnderlayIPMode(const Context& ctx,
                                                       std::string_view network_id,
                                                       std::string_view mode, Time at) final;
  Result<control::Network> UpdateNetworkEndpointTTL(const Context& ctx, std::string_view network_id,
                                                    int64_t seconds, Time at) final;
  Result<control::Network> UpdateNetworkMemberLimit(const Context& ctx, std::string_view network_id,
                                                    int64_t limit, Time at) final;

  // Memberships.
  Result<Enrollment> EnrollNetworkDevice(const Context& ctx, const control::Device& device,
                                         const control::NetworkMembership& membership) final;
  Result<control::NetworkMembership> UpsertNetworkMembership(
      const Context& ctx, const control::NetworkMembership& membership) final;
  Result<control::NetworkMembership> NetworkMembership(const Context& ctx,
                                                       std::string_view network_id,
                                                       std::string_view device_id) final;
  Status DeleteNetworkMembership(const Context& ctx, std::string_view network_id,
                                 std::string_view device_id) final;
  Result<std::vector<control::NetworkPeer>> NetworkMembers(const Context& ctx,
                                                           std::string_view network_id) final;
  Result<std::vector<control::NetworkMembershipView>> NetworkMembershipsByDevice(
      const Context& ctx, std::string_view device_id) final;
  Result<std::vector<control::NetworkPeer>> NetworkPeers(const Context& ctx,
                                                         std::string_view device_id,
                                                         std::string_view network_id) final;

 protected:
  using RecordsFn = std::function<Status(Records&)>;

  // How much of the records one read looks at: a few records found by key, or listings that
  // must agree with each other (a backend that answers keyed reads without a transaction opens
  // one for a snapshot).
  enum class ReadKind { kPoint, kSnapshot };

  // Runs fn over the records as of the latest commit, changing nothing.
  virtual Status read(const Context& ctx, ReadKind kind, const RecordsFn& fn) = 0;
  // Runs fn over the records in one write transaction, kept only when fn succeeds. fn makes all
  // its checks before its first change, so a backend without rollback stays as it was.
  virtual Status write(const Context& ctx, const RecordsFn& fn) = 0;

 private:
  template <typename T, typename F>
  Result<T> reading(const Context& ctx, ReadKind kind, F f);
  template <typename T, typename F>
  Result<T> writing(const Context& ctx, F f);
  // Finds the network and hands a copy to set, which edits it or refuses; the edited network is
  // stored with UpdatedAt at.
  Result<control::Network> updateNetwork(const Context& ctx, std::string_view network_id, Time at,
                                         const std::function<Status(control::Network&)>& set);
};

// Gives every membership a usable address of its network's range that no other member of the
// network holds; of two memberships with one address, the first in (network, device) order keeps
// it. For records read from a file that may have been edited by hand.
Status RepairVirtualIPs(Records& records);

}  // namespace corvanlink::control
