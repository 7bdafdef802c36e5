#include "server/internal/filestore/filestore.h"

#include <cerrno>

#include "platform/strings.h"

namespace corvanlink::filestore {
namespace {

Error tooLarge() {
  return NewError("JSON store exceeds " + std::to_string(kMaxFileBytes) + " bytes");
}

// The file's content, or nothing when there is no file yet.
Result<std::optional<std::vector<uint8_t>>> readStoreFile(files::FileSystem& fs,
                                                          const std::string& path, size_t limit) {
  auto file = fs.OpenRead(path);
  if (!file) {
    if (errors::IsErrno(file.error(), ENOENT)) {
      return std::optional<std::vector<uint8_t>>();
    }
    return file.error();
  }
  auto bytes = files::ReadAtMost(*file, limit + 1);
  if (!bytes) {
    return bytes.error();
  }
  if (bytes->size() > limit) {
    return tooLarge();
  }
  return std::optional<std::vector<uint8_t>>(std::move(*bytes));
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(std::string_view path) {
  return Open(path, files::Default());
}

Result<std::unique_ptr<Store>> Store::Open(std::string_view path, files::FileSystem& fs) {
  if (path.empty()) {
    return NewError("store path is required");
  }
  std::string p(path);
  auto bytes = readStoreFile(fs, p, kMaxFileBytes);
  if (!bytes) {
    return bytes.error();
  }
  State state;
  if (bytes->has_value()) {
    auto decoded = State::Decode(strings::View(**bytes));
    if (!decoded) {
      return decoded.error();
    }
    state = std::move(*decoded);
  }
  return std::unique_ptr<Store>(new Store(std::move(p), fs, std::move(state)));
}

template <typename Mutation>
auto Store::apply(Mutation mutation) {
  WriterLock lock(mu_);
  State next = state_;
  auto result = mutation(next);
  if (!result) {
    return result;
  }
  if (Status saved = writeState(next); !saved) {
    return decltype(result)(saved.error());
  }
  state_ = std::move(next);
  return result;
}

Status Store::writeState(const State& state) {
  auto document = state.Encode();
  if (!document) {
    return document.error();
  }
  if (document->size() > kMaxFileBytes) {
    return tooLarge();
  }
  return files::WriteFileAtomic(
      fs_, path_, strings::Bytes(*document),
      {.TempPrefix = ".corvanlink-store-*.json", .Replace = true, .Permissions = 0600});
}

// --- reading operations: the live state under the shared lock ---

Result<control::Device> Store::DeviceByID(const Context&, std::string_view device_id) {
  ReaderLock lock(mu_);
  return state_.DeviceByID(device_id);
}

Result<control::Device> Store::DeviceByPublicKey(const Context&,
                                                 std::span<const uint8_t> public_key) {
  ReaderLock lock(mu_);
  return state_.DeviceByPublicKey(public_key);
}

Result<std::vector<control::Device>> Store::Devices(const Context&) {
  ReaderLock lock(mu_);
  return state_.Devices();
}

Result<std::vector<control::Endpoint>> Store::Endpoints(const Context&,
                                                        std::string_view device_id) {
  ReaderLock lock(mu_);
  return state_.Endpoints(device_id);
}

Result<control::Network> Store::NetworkByID(const Context&, std::string_view network_id) {
  ReaderLock lock(mu_);
  return state_.NetworkByID(network_id);
}

Result<control::Network> Store::NetworkByName(const Context&, std::string_view name) {
  ReaderLock lock(mu_);
  return state_.NetworkByName(name);
}

Result<control::Network> Store::NetworkByJoinProofSelector(const Context&,
                                                           std::string_view selector) {
  ReaderLock lock(mu_);
  return state_.NetworkByJoinProofSelector(selector);
}

Result<std::vector<control::Network>> Store::Networks(const Context&) {
  ReaderLock lock(mu_);
  return state_.Networks();
}

Result<control::NetworkMembership> Store::NetworkMembership(const Context&,
                                                            std::string_view network_id,
                                                            std::string_view device_id) {
  ReaderLock lock(mu_);
  return state_.NetworkMembership(network_id, device_id);
}

Result<std::vector<control::NetworkPeer>> Store::NetworkMembers(const Context&,
                                                                std::string_view network_id) {
  ReaderLock lock(mu_);
  return state_.NetworkMembers(network_id);
}

Result<std::vector<control::NetworkMembershipView>> Store::NetworkMembershipsByDevice(
    const Context&, std::string_view device_id) {
  ReaderLock lock(mu_);
  return state_.NetworkMembershipsByDevice(device_id);
}

Result<std::vector<control::NetworkPeer>> Store::NetworkPeers(const Context&,
                                                              std::string_view device_id,
                                                              std::string_view network_id) {
  ReaderLock lock(mu_);
  return state_.NetworkPeers(device_id, network_id);
}

// --- changing operations: each one a mutation saved by apply ---

Result<control::Device> Store::CreateDevice(const Context&, const control::Device& device) {
  return apply([&](State& s) { return s.CreateDevice(device); });
}

Result<control::Device> Store::RenameDevice(const Context&, std::string_view device_id,
                                            std::string_view name) {
  return apply([&](State& s) { return s.RenameDevice(device_id, name); });
}

Status Store::UpdateDeviceSeen(const Context&, std::string_view device_id, Time at) {
  return apply([&](State& s) { return s.UpdateDeviceSeen(device_id, at); });
}

Status Store::BlockDevice(const Context&, std::string_view device_id, Time at) {
  return apply([&](State& s) { return s.BlockDevice(device_id, at); });
}

Status Store::UnblockDevice(const Context&, std::string_view device_id) {
  return apply([&](State& s) { return s.UnblockDevice(device_id); });
}

Status Store::ReplaceEndpoints(const Context&, std::string_view device_id,
                               const std::vector<control::Endpoint>& endpoints) {
  return apply([&](State& s) { return s.ReplaceEndpoints(device_id, endpoints); });
}

Status Store::WritePresence(const Context&, std::span<const control::PresenceUpdate> updates) {
  return apply([&](State& s) { return s.WritePresence(updates); });
}

Result<control::Network> Store::CreateNetwork(const Context&, const control::Network& network) {
  return apply([&](State& s) { return s.CreateNetwork(network); });
}

Result<control::Network> Store::RenameNetwork(const Context&, std::string_view network_id,
                                              std::string_view name, Time at) {
  return apply([&](State& s) { return s.RenameNetwork(network_id, name, at); });
}

Status Store::DeleteNetwork(const Context&, std::string_view network_id) {
  return apply([&](State& s) { return s.DeleteNetwork(network_id); });
}

Result<control::Network> Store::UpdateNetworkJoinProof(const Context&, std::string_view network_id,
                                                       std::string_view selector,
                                                       std::span<const uint8_t> public_key,
                                                       Time at) {
  return apply(
      [&](State& s) { return s.UpdateNetworkJoinProof(network_id, selector, public_key, at); });
}

Result<control::Network> Store::UpdateNetworkBroadcastMode(const Context&,
                                                           std::string_view network_id,
                                                           std::string_view mode, Time at) {
  return apply([&](State& s) { return s.UpdateNetworkBroadcastMode(network_id, mode, at); });
}

Result<control::Network> Store::UpdateNetworkUnderlayIPMode(const Context&,
                                                            std::string_view network_id,
                                                            std::string_view mode, Time at) {
  return apply([&](State& s) { return s.UpdateNetworkUnderlayIPMode(network_id, mode, at); });
}

Result<control::Network> Store::UpdateNetworkEndpointTTL(const Context&,
                                                         std::string_view network_id,
                                                         int64_t seconds, Time at) {
  return apply([&](State& s) { return s.UpdateNetworkEndpointTTL(network_id, seconds, at); });
}

Result<control::Network> Store::UpdateNetworkMemberLimit(const Context&,
                                                         std::string_view network_id, int64_t limit,
                                                         Time at) {
  return apply([&](State& s) { return s.UpdateNetworkMemberLimit(network_id, limit, at); });
}

Result<control::Enrollment> Store::EnrollNetworkDevice(
    const Context&, const control::Device& device, const control::NetworkMembership& membership) {
  return apply([&](State& s) { return s.EnrollNetworkDevice(device, membership); });
}

Result<control::NetworkMembership> Store::UpsertNetworkMembership(
    const Context&, const control::NetworkMembership& membership) {
  return apply([&](State& s) { return s.UpsertNetworkMembership(membership); });
}

Status Store::DeleteNetworkMembership(const Context&, std::string_view network_id,
                                      std::string_view device_id) {
  return apply([&](State& s) { return s.DeleteNetworkMembership(network_id, device_id); });
}

}  // namespace corvanlink::filestore
