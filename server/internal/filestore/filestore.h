#pragma once

// Store: the control store kept in memory and saved after every successful change as one JSON
// document in one file. The file is read once, when the store is opened; from then on the
// memory is authoritative and the file is its latest saved image.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/sync.h"
#include "server/internal/control/store.h"
#include "server/internal/filestore/state.h"

namespace corvanlink::filestore {

// The most a store file may hold, final newline included, when read and when written.
inline constexpr size_t kMaxFileBytes = 67108864;

class Store final : public control::Store {
 public:
  // Opens the store saved at path. A missing file gives an empty store; the file and its
  // directory are created by the first successful change. A file that cannot be read or does
  // not hold a valid store opens nothing.
  static Result<std::unique_ptr<Store>> Open(std::string_view path);
  // The same, with the file calls going through fs.
  static Result<std::unique_ptr<Store>> Open(std::string_view path, files::FileSystem& fs);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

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
  Result<control::Enrollment> EnrollNetworkDevice(
      const Context& ctx, const control::Device& device,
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

  // Presence.
  Status WritePresence(const Context& ctx,
                       std::span<const control::PresenceUpdate> updates) override;

 private:
  Store(std::string path, files::FileSystem& fs, State state)
      : path_(std::move(path)), fs_(fs), state_(std::move(state)) {}

  // Runs mutation on a copy of the state, saves the copy and only then makes it the live state;
  // a failed mutation or save leaves state and file as they were.
  template <typename Mutation>
  auto apply(Mutation mutation) EXCLUDES(mu_);
  // Replaces the file with the document of state, durably.
  Status writeState(const State& state) REQUIRES(mu_);

  SharedMutex mu_;
  const std::string path_;
  files::FileSystem& fs_;
  State state_ GUARDED_BY(mu_);
};

}  // namespace corvanlink::filestore
