#pragma once

// The store as the handler reads it while presence times are batched: every record it reads
// carries the times still waiting in the presence writer, so answers, due tests and listings
// see a refresh at once, before the writer's flush has stored it.

#include "server/internal/control/presence_writer.h"
#include "server/internal/httpapi/forwarding_store.h"

namespace corvanlink::httpapi {

class presenceOverlayStore final : public ForwardingStore {
 public:
  // inner and writer are not owned and must outlive this store.
  presenceOverlayStore(control::Store* inner, const control::PresenceWriter* writer)
      : ForwardingStore(inner), writer_(writer) {}

  Result<control::Device> DeviceByID(const Context& ctx, std::string_view device_id) override;
  Result<control::Device> DeviceByPublicKey(const Context& ctx,
                                            std::span<const uint8_t> public_key) override;
  Result<std::vector<control::Device>> Devices(const Context& ctx) override;
  Result<control::Device> RenameDevice(const Context& ctx, std::string_view device_id,
                                       std::string_view name) override;
  Result<std::vector<control::Endpoint>> Endpoints(const Context& ctx,
                                                   std::string_view device_id) override;
  Result<control::Enrollment> EnrollNetworkDevice(
      const Context& ctx, const control::Device& device,
      const control::NetworkMembership& membership) override;
  Result<control::NetworkMembership> UpsertNetworkMembership(
      const Context& ctx, const control::NetworkMembership& membership) override;
  Result<control::NetworkMembership> UpdateNetworkMembership(
      const Context& ctx, std::string_view network_id, std::string_view device_id,
      const control::MembershipChange& change) override;
  Result<control::NetworkMembership> NetworkMembership(const Context& ctx,
                                                       std::string_view network_id,
                                                       std::string_view device_id) override;
  Result<std::vector<control::NetworkPeer>> NetworkMembers(const Context& ctx,
                                                           std::string_view network_id) override;
  Result<std::vector<control::NetworkMembershipView>> NetworkMembershipsByDevice(
      const Context& ctx, std::string_view device_id) override;
  Result<std::vector<control::NetworkPeer>> NetworkPeers(const Context& ctx,
                                                         std::string_view device_id,
                                                         std::string_view network_id) override;

 private:
  const control::PresenceWriter* writer_;
};

}  // namespace corvanlink::httpapi
