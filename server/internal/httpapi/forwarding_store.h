/*
 * Wraps another control::Store and sends each call shown here straight to it, returning its Result
 * or Status unchanged. A derived store overrides only the operations it wants to count, order or
 * fail. For the rest it relies on these forwards, or reaches the real store through the protected
 * inner_ pointer. The context, ids and payloads pass through as given, and this class adds no
 * locking, caching or state beyond that pointer.
 */
#pragma once

// A store that passes every operation to another one. Derive from it to change chosen
// operations, as tests do to count them, order them or make them fail.

#include "server/internal/control/store.h"

namespace corvanlink::httpapi {

// A derived class is still a control::Store, so it can be passed anywhere a Store* is taken.
class ForwardingStore : public control::Store {
 public:
  // inner is not owned and must outlive this store.
  explicit ForwardingStore(control::Store* inner) : inner_(inner) {}

  // A wrapper reports the same traits as the store it wraps.
  control::StoreTraits Traits() const override { return inner_->Traits(); }
  // ctx is forwarded as is in every method, so a read scope opened with freshRead reaches the
  // inner store unchanged.
  Result<uint64_t> NetworkRevision(const Context& ctx, std::string_view network_id) override {
    return inner_->NetworkRevision(ctx, network_id);
  }
  // A derived store can call inner_ first and then return an error, which imitates a write that
  // landed but reported failure.
  Result<control::NetworkMembership> UpdateNetworkMembership(
      const Context& ctx, std::string_view network_id, std::string_view device_id,
      const control::MembershipChange& change) override {
    return inner_->UpdateNetworkMembership(ctx, network_id, device_id, change);
  }
  // device goes in by const reference, so anything the inner store assigns comes back only through
  // the returned Device.
  Result<control::Device> CreateDevice(const Context& ctx, const control::Device& device) override {
    return inner_->CreateDevice(ctx, device);
  }
  Result<control::Device> DeviceByID(const Context& ctx, std::string_view device_id) override {
    return inner_->DeviceByID(ctx, device_id);
  }
  // public_key is a span over the caller's bytes, so that buffer must stay alive for the whole
  // call.
  Result<control::Device> DeviceByPublicKey(const Context& ctx,
                                            std::span<const uint8_t> public_key) override {
    return inner_->DeviceByPublicKey(ctx, public_key);
  }
  Result<std::vector<control::Device>> Devices(const Context& ctx) override {
    return inner_->Devices(ctx);
  }
  Result<control::Device> RenameDevice(const Context& ctx, std::string_view device_id,
                                       std::string_view name) override {
    return inner_->RenameDevice(ctx, device_id, name);
  }
  // Status-returning methods pass the inner Status through, ok or not, with no remapping.
  Status UpdateDeviceSeen(const Context& ctx, std::string_view device_id, Time at) override {
    return inner_->UpdateDeviceSeen(ctx, device_id, at);
  }
  Status BlockDevice(const Context& ctx, std::string_view device_id, Time at) override {
    return inner_->BlockDevice(ctx, device_id, at);
  }
  Status UnblockDevice(const Context& ctx, std::string_view device_id) override {
    return inner_->UnblockDevice(ctx, device_id);
  }
  Status ReplaceEndpoints(const Context& ctx, std::string_view device_id,
                          const std::vector<control::Endpoint>& endpoints) override {
    return inner_->ReplaceEndpoints(ctx, device_id, endpoints);
  }
  Result<std::vector<control::Endpoint>> Endpoints(const Context& ctx,
                                                   std::string_view device_id) override {
    return inner_->Endpoints(ctx, device_id);
  }
  Result<control::Network> CreateNetwork(const Context& ctx,
                                         const control::Network& network) override {
    return inner_->CreateNetwork(ctx, network);
  }
  Result<control::Network> NetworkByID(const Context& ctx, std::string_view network_id) override {
    return inner_->NetworkByID(ctx, network_id);
  }
  Result<control::Network> NetworkByName(const Context& ctx, std::string_view name) override {
    return inner_->NetworkByName(ctx, name);
  }
  Result<control::Network> NetworkByJoinProofSelector(const Context& ctx,
                                                      std::string_view selector) override {
    return inner_->NetworkByJoinProofSelector(ctx, selector);
  }
  Result<std::vector<control::Network>> Networks(const Context& ctx) override {
    return inner_->Networks(ctx);
  }
  Result<control::Network> RenameNetwork(const Context& ctx, std::string_view network_id,
                                         std::string_view name, Time at) override {
    return inner_->RenameNetwork(ctx, network_id, name, at);
  }
  Status DeleteNetwork(const Context& ctx, std::string_view network_id) override {
    return inner_->DeleteNetwork(ctx, network_id);
  }
  // The time at is passed as given; the wrapper has no clock of its own, so timestamps stay under
  // the caller's control.
  Result<control::Network> UpdateNetworkJoinProof(const Context& ctx, std::string_view network_id,
                                                  std::string_view selector,
                                                  std::span<const uint8_t> public_key,
                                                  Time at) override {
    return inner_->UpdateNetworkJoinProof(ctx, network_id, selector, public_key, at);
  }
  Result<control::Network> UpdateNetworkBroadcastMode(const Context& ctx,
                                                      std::string_view network_id,
                                                      std::string_view mode, Time at) override {
    return inner_->UpdateNetworkBroadcastMode(ctx, network_id, mode, at);
  }
  Result<control::Network> UpdateNetworkUnderlayIPMode(const Context& ctx,
                                                       std::string_view network_id,
                                                       std::string_view mode, Time at) override {
    return inner_->UpdateNetworkUnderlayIPMode(ctx, network_id, mode, at);
  }
  Result<control::Network> UpdateNetworkEndpointTTL(const Context& ctx, std::string_view network_id,
                                                    int64_t seconds, Time at) override {
    return inner_->UpdateNetworkEndpointTTL(ctx, network_id, seconds, at);
  }
  Result<control::Network> UpdateNetworkMemberLimit(const Context& ctx, std::string_view network_id,
                                                    int64_t limit, Time at) override {
    return inner_->UpdateNetworkMemberLimit(ctx, network_id, limit, at);
  }
  Result<control::Enrollment> EnrollNetworkDevice(
      const Context& ctx, const control::Device& device,
      const control::NetworkMembership& membership) override {
    return inner_->EnrollNetworkDevice(ctx, device, membership);
  }
  Result<control::NetworkMembership> UpsertNetworkMembership(
      const Context& ctx, const control::NetworkMembership& membership) override {
    return inner_->UpsertNetworkMembership(ctx, membership);
  }
  Result<control::NetworkMembership> NetworkMembership(const Context& ctx,
                                                       std::string_view network_id,
                                                       std::string_view device_id) override {
    return inner_->NetworkMembership(ctx, network_id, device_id);
  }
  Status DeleteNetworkMembership(const Context& ctx, std::string_view network_id,
                                 std::string_view device_id) override {
    return inner_->DeleteNetworkMembership(ctx, network_id, device_id);
  }
  Result<std::vector<control::NetworkPeer>> NetworkMembers(const Context& ctx,
                                                           std::string_view network_id) override {
    return inner_->NetworkMembers(ctx, network_id);
  }
  Result<std::vector<control::NetworkMembershipView>> NetworkMembershipsByDevice(
      const Context& ctx, std::string_view device_id) override {
    return inner_->NetworkMembershipsByDevice(ctx, device_id);
  }
  // NetworkPeers takes device_id before network_id, unlike NetworkMembership; each forward keeps
  // the inner order, and an override must too.
  Result<std::vector<control::NetworkPeer>> NetworkPeers(const Context& ctx,
                                                         std::string_view device_id,
                                                         std::string_view network_id) override {
    return inner_->NetworkPeers(ctx, device_id, network_id);
  }
  // updates is a span, so the inner store sees the caller's array itself, valid only during the
  // call.
  Status WritePresence(const Context& ctx,
                       std::span<const control::PresenceUpdate> updates) override {
    return inner_->WritePresence(ctx, updates);
  }

 protected:
  // Protected so a derived store can call the inner store directly, after counting a call or in
  // place of a method it changes. Not owned: destroying this store leaves the inner one alive.
  control::Store* inner_;
};

}  // namespace corvanlink::httpapi
