/*
 * Wraps a store so that each device, membership and endpoint list it returns carries the presence
 * writer's pending last-seen times, laid over the records read from or written to the inner store.
 * Each method forwards to inner_ and, only on success, passes the result through writer_->Overlay;
 * errors come back unchanged. Handlers reading through it see times that are queued or still being
 * flushed. So a due check after such a read does not find the same refresh due again and queue a
 * second write.
 */
#include "server/internal/httpapi/presence_overlay.h"

namespace corvanlink::httpapi {
namespace {

// r with the writer's pending times laid over each record it holds.
template <typename T>
Result<T> overlaid(const control::PresenceWriter& w, Result<T> r) {
  // An error result is returned as it came, with nothing to overlay.
  if (r.ok()) {
    w.Overlay(*r);
  }
  return r;
}

template <typename T>
Result<std::vector<T>> overlaidAll(const control::PresenceWriter& w, Result<std::vector<T>> r) {
  if (r.ok()) {
    // Each element is overlaid in place through the reference; an empty list is returned as it is.
    for (T& item : *r) {
      w.Overlay(item);
    }
  }
  return r;
}

}  // namespace

Result<control::Device> presenceOverlayStore::DeviceByID(const Context& ctx,
                                                         std::string_view device_id) {
  return overlaid(*writer_, inner_->DeviceByID(ctx, device_id));
}

Result<control::Device> presenceOverlayStore::DeviceByPublicKey(
    const Context& ctx, std::span<const uint8_t> public_key) {
  return overlaid(*writer_, inner_->DeviceByPublicKey(ctx, public_key));
}

Result<std::vector<control::Device>> presenceOverlayStore::Devices(const Context& ctx) {
  return overlaidAll(*writer_, inner_->Devices(ctx));
}

Result<control::Device> presenceOverlayStore::RenameDevice(const Context& ctx,
                                                           std::string_view device_id,
                                                           std::string_view name) {
  // A write's returned record is overlaid too, so the caller never sees an older time than a read
  // through this store would show.
  return overlaid(*writer_, inner_->RenameDevice(ctx, device_id, name));
}

Result<std::vector<control::Endpoint>> presenceOverlayStore::Endpoints(const Context& ctx,
                                                                       std::string_view device_id) {
  Result<std::vector<control::Endpoint>> r = inner_->Endpoints(ctx, device_id);
  if (r.ok()) {
    // The endpoint list is overlaid by the device id passed in here, as a whole, not record by
    // record.
    writer_->Overlay(device_id, *r);
  }
  return r;
}

Result<control::Enrollment> presenceOverlayStore::EnrollNetworkDevice(
    const Context& ctx, const control::Device& device,
    const control::NetworkMembership& membership) {
  Result<control::Enrollment> r = inner_->EnrollNetworkDevice(ctx, device, membership);
  if (r.ok()) {
    // Both records are overlaid, as separate reads of the device and the membership would be.
    writer_->Overlay(r->Device);
    writer_->Overlay(r->Membership);
  }
  return r;
}

Result<control::NetworkMembership> presenceOverlayStore::UpsertNetworkMembership(
    const Context& ctx, const control::NetworkMembership& membership) {
  return overlaid(*writer_, inner_->UpsertNetworkMembership(ctx, membership));
}

Result<control::NetworkMembership> presenceOverlayStore::UpdateNetworkMembership(
    const Context& ctx, std::string_view network_id, std::string_view device_id,
    const control::MembershipChange& change) {
  // The record the change left is overlaid, so a pending time newer than the stored one still
  // shows.
  return overlaid(*writer_, inner_->UpdateNetworkMembership(ctx, network_id, device_id, change));
}

Result<control::NetworkMembership> presenceOverlayStore::NetworkMembership(
    const Context& ctx, std::string_view network_id, std::string_view device_id) {
  return overlaid(*writer_, inner_->NetworkMembership(ctx, network_id, device_id));
}

Result<std::vector<control::NetworkPeer>> presenceOverlayStore::NetworkMembers(
    const Context& ctx, std::string_view network_id) {
  return overlaidAll(*writer_, inner_->NetworkMembers(ctx, network_id));
}

Result<std::vector<control::NetworkMembershipView>>
presenceOverlayStore::NetworkMembershipsByDevice(const Context& ctx, std::string_view device_id) {
  Result<std::vector<control::NetworkMembershipView>> r =
      inner_->NetworkMembershipsByDevice(ctx, device_id);
  if (r.ok()) {
    for (control::NetworkMembershipView& v : *r) {
      // Only the membership part of each view is overlaid; the view's other fields are returned as
      // read.
      writer_->Overlay(v.Membership);
    }
  }
  return r;
}

Result<std::vector<control::NetworkPeer>> presenceOverlayStore::NetworkPeers(
    const Context& ctx, std::string_view device_id, std::string_view network_id) {
  return overlaidAll(*writer_, inner_->NetworkPeers(ctx, device_id, network_id));
}

}  // namespace corvanlink::httpapi
