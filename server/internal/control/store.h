#pragma once

// Store: the only way the rest of the server reads or changes devices, networks, memberships
// and endpoints. Every operation takes the request context first; results are copies.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"
#include "platform/time.h"
#include "server/internal/control/model.h"

namespace corvanlink::control {

// One due presence time, written later together with others (see Store::WritePresence).
struct PresenceUpdate {
  enum class Record : uint8_t {
    kDevice,      // the device's LastSeenAt
    kMembership,  // the membership's (NetworkID, DeviceID) LastSeenAt
    kEndpoint,    // the UpdatedAt of the device's endpoint (Addr, Source)
  };
  Record Of = Record::kDevice;
  std::string DeviceID{};
  std::string NetworkID{};  // kMembership
  std::string Addr{};       // kEndpoint
  std::string Source{};     // kEndpoint
  Time At{};

  friend bool operator==(const PresenceUpdate&, const PresenceUpdate&) = default;
};

// The result of enrolling a device into a network.
struct Enrollment {
  control::Device Device;
  control::NetworkMembership Membership;
};

// What tells one backend's records apart from another's; the defaults are the reference.
struct StoreTraits {
  // An upsert or enrolment of an existing membership keeps its stored JoinedAt (the membership
  // returned still carries the time passed in).
  bool KeepsFirstJoinedAt = false;
  // Endpoint lists come back sorted rather than in the order they were given.
  bool SortsEndpoints = false;
};

// Edits a copy of a membership as read: false leaves the membership as read (and that is what the
// update gives back), an error stops the change and is the update's.
using MembershipChange = std::function<Result<bool>(NetworkMembership&)>;

class Store {
 public:
  virtual ~Store() = default;

  virtual StoreTraits Traits() const = 0;

  // The network's change counter: it starts at 1 and grows with every change that a peer of the
  // network could see (policy, memberships, member devices and their endpoints).
  // ErrNotOffered from a store that does not count.
  virtual Result<uint64_t> NetworkRevision(const Context& ctx, std::string_view network_id) = 0;

  // Reads the membership (as NetworkMembership does), lets change edit it and writes it back (as
  // UpsertNetworkMembership does) in one write transaction: no other change to it, from this
  // process or another, falls in between.
  virtual Result<control::NetworkMembership> UpdateNetworkMembership(
      const Context& ctx, std::string_view network_id, std::string_view device_id,
      const MembershipChange& change) = 0;

  // Devices.
  virtual Result<control::Device> CreateDevice(const Context& ctx,
                                               const control::Device& device) = 0;
  virtual Result<control::Device> DeviceByID(const Context& ctx, std::string_view device_id) = 0;
  virtual Result<control::Device> DeviceByPublicKey(const Context& ctx,
                                                    std::span<const uint8_t> public_key) = 0;
  // All devices, sorted by name, then ID.
  virtual Result<std::vector<control::Device>> Devices(const Context& ctx) = 0;
  virtual Result<control::Device> RenameDevice(const Context& ctx, std::string_view device_id,
                                               std::string_view name) = 0;
  virtual Status UpdateDeviceSeen(const Context& ctx, std::string_view device_id, Time at) = 0;
  virtual Status BlockDevice(const Context& ctx, std::string_view device_id, Time at) = 0;
  virtual Status UnblockDevice(const Context& ctx, std::string_view device_id) = 0;

  // Endpoints.
  virtual Status ReplaceEndpoints(const Context& ctx, std::string_view device_id,
                                  const std::vector<control::Endpoint>& endpoints) = 0;
  virtual Result<std::vector<control::Endpoint>> Endpoints(const Context& ctx,
                                                           std::string_view device_id) = 0;

  // Networks.
  virtual Result<control::Network> CreateNetwork(const Context& ctx,
                                                 const control::Network& network) = 0;
  virtual Result<control::Network> NetworkByID(const Context& ctx, std::string_view network_id) = 0;
  virtual Result<control::Network> NetworkByName(const Context& ctx, std::string_view name) = 0;
  virtual Result<control::Network> NetworkByJoinProofSelector(const Context& ctx,
                                                              std::string_view selector) = 0;
  // All networks, sorted by name.
  virtual Result<std::vector<control::Network>> Networks(const Context& ctx) = 0;
  virtual Result<control::Network> RenameNetwork(const Context& ctx, std::string_view network_id,
                                                 std::string_view name, Time at) = 0;
  virtual Status DeleteNetwork(const Context& ctx, std::string_view network_id) = 0;
  virtual Result<control::Network> UpdateNetworkJoinProof(const Context& ctx,
                                                          std::string_view network_id,
                                                          std::string_view selector,
                                                          std::span<const uint8_t> public_key,
                                                          Time at) = 0;
  virtual Result<control::Network> UpdateNetworkBroadcastMode(const Context& ctx,
                                                              std::string_view network_id,
                                                              std::string_view mode, Time at) = 0;
  virtual Result<control::Network> UpdateNetworkUnderlayIPMode(const Context& ctx,
                                                               std::string_view network_id,
                                                               std::string_view mode, Time at) = 0;
  virtual Result<control::Network> UpdateNetworkEndpointTTL(const Context& ctx,
                                                            std::string_view network_id,
                                                            int64_t seconds, Time at) = 0;
  virtual Result<control::Network> UpdateNetworkMemberLimit(const Context& ctx,
                                                            std::string_view network_id,
                                                            int64_t limit, Time at) = 0;

  // Memberships.
  virtual Result<Enrollment> EnrollNetworkDevice(const Context& ctx, const control::Device& device,
                                                 const control::NetworkMembership& membership) = 0;
  virtual Result<control::NetworkMembership> UpsertNetworkMembership(
      const Context& ctx, const control::NetworkMembership& membership) = 0;
  virtual Result<control::NetworkMembership> NetworkMembership(const Context& ctx,
                                                               std::string_view network_id,
                                                               std::string_view device_id) = 0;
  virtual Status DeleteNetworkMembership(const Context& ctx, std::string_view network_id,
                                         std::string_view device_id) = 0;
  // All members with their endpoints, sorted by device name, then ID.
  virtual Result<std::vector<control::NetworkPeer>> NetworkMembers(const Context& ctx,
                                                                   std::string_view network_id) = 0;
  // The networks of an unblocked device, sorted by network name.
  virtual Result<std::vector<control::NetworkMembershipView>> NetworkMembershipsByDevice(
      const Context& ctx, std::string_view device_id) = 0;
  // The other active, auto-connecting members the device may see, sorted by device ID.
  virtual Result<std::vector<control::NetworkPeer>> NetworkPeers(const Context& ctx,
                                                                 std::string_view device_id,
                                                                 std::string_view network_id) = 0;

  // Presence.
  // Writes the updates' times in one transaction, touching nothing else. A time is written only
  // where its record still exists, the device exists and is not blocked, and the stored time is
  // earlier; an update that finds none of this changes nothing and is no error. So a removal,
  // block, disconnection or re-join made since the times were taken stays as it was made.
  virtual Status WritePresence(const Context& ctx, std::span<const PresenceUpdate> updates) = 0;
};

}  // namespace corvanlink::control
