#include "server/internal/filestore/filestore.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "platform/strings.h"

namespace corvanlink::filestore {
namespace {

constexpr uint32_t kDirPermissions = 0700;

Error tooLarge() {
  return NewError("JSON store exceeds " + std::to_string(kMaxFileBytes) + " bytes");
}

std::string lockPath(std::string_view store_path) { return std::string(store_path) + ".lock"; }
std::string servingPath(std::string_view store_path) {
  return std::string(store_path) + ".serving";
}

int64_t nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

FileVersion versionOf(const struct stat& st) {
  return FileVersion{.Device = static_cast<uint64_t>(st.st_dev),
                     .Inode = static_cast<uint64_t>(st.st_ino),
                     .Size = static_cast<int64_t>(st.st_size),
                     .ModifiedNanos = nanos(st.st_mtim),
                     .ChangedNanos = nanos(st.st_ctim)};
}

// The version of the file at path; nothing when there is no file.
Result<std::optional<FileVersion>> statVersion(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return std::optional<FileVersion>();
    }
    return SysError("stat", path, errno);
  }
  return std::optional<FileVersion>(versionOf(st));
}

// The version of an open file, which is the version its content belongs to, whatever has been
// put in place of its name since it was opened.
Result<FileVersion> fstatVersion(const files::File& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) {
    return SysError("stat", file.path(), errno);
  }
  return versionOf(st);
}

// The Result that a read of T answers with: reads that cannot fail in memory can on the file.
template <typename T>
struct resultOf {
  using type = Result<T>;
};
template <typename T>
struct resultOf<Result<T>> {
  using type = Result<T>;
};

uint64_t nextStoreID() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

}  // namespace

Result<RestoreLock> LockForRestore(const Context& ctx, std::string_view path) {
  auto serving = FileLock::TryAcquire(servingPath(path), FileLock::Mode::kExclusive);
  if (!serving) {
    return errors::Is(serving.error(), ErrLockHeld) ? ErrInUseByServer : serving.error();
  }
  auto writing = FileLock::Acquire(ctx, lockPath(path), FileLock::Mode::kExclusive);
  if (!writing) {
    return writing.error();
  }
  return RestoreLock(std::move(*serving), std::move(*writing));
}

Store::Store(std::string path, files::FileSystem& fs, std::optional<FileLock> serving)
    : path_(std::move(path)),
      lock_path_(lockPath(path_)),
      id_(nextStoreID()),
      fs_(fs),
      serving_(std::move(serving)) {}

Result<std::unique_ptr<Store>> Store::Open(std::string_view path) {
  return open(path, files::Default(), false);
}

Result<std::unique_ptr<Store>> Store::Open(std::string_view path, files::FileSystem& fs) {
  return open(path, fs, false);
}

Result<std::unique_ptr<Store>> Store::OpenForServer(std::string_view path) {
  return open(path, files::Default(), true);
}

Result<std::unique_ptr<Store>> Store::OpenForServer(std::string_view path, files::FileSystem& fs) {
  return open(path, fs, true);
}

Result<std::unique_ptr<Store>> Store::open(std::string_view path, files::FileSystem& fs,
                                           bool for_server) {
  if (path.empty()) {
    return NewError("store path is required");
  }
  std::string p(path);
  std::optional<FileLock> serving;
  if (for_server) {
    if (Status st = fs.MkdirAll(files::Dir(p), kDirPermissions); !st) {
      return st.error();
    }
    // Shared: several servers on one store are not refused here, only a restore is.
    auto held = FileLock::Acquire(Context(), servingPath(p), FileLock::Mode::kShared);
    if (!held) {
      return held.error();
    }
    serving.emplace(std::move(*held));
  }
  std::unique_ptr<Store> store(new Store(std::move(p), fs, std::move(serving)));
  {
    WriterLock lock(store->mu_);
    if (Status st = store->reloadLocked(); !st) {
      return st.error();
    }
  }
  return store;
}

Status Store::reloadLocked() {
  auto file = fs_.OpenRead(path_);
  if (!file) {
    // A file that was never there is an empty store; one that went away is not: taking that
    // for an empty store would lose every record at the next save.
    if (errors::IsErrno(file.error(), ENOENT) && !version_) {
      return OkStatus();
    }
    return file.error();
  }
  auto version = fstatVersion(*file);
  if (!version) {
    return version.error();
  }
  if (version_ == *version) {
    return OkStatus();
  }
  auto bytes = files::ReadAtMost(*file, kMaxFileBytes + 1);
  if (!bytes) {
    return bytes.error();
  }
  if (bytes->size() > kMaxFileBytes) {
    return tooLarge();
  }
  auto decoded = State::Decode(strings::View(*bytes));
  if (!decoded) {
    return decoded.error();
  }
  state_ = std::move(*decoded);
  version_ = *version;
  file_ = std::move(*file);
  return OkStatus();
}

void Store::recordSavedLocked() {
  auto file = fs_.OpenRead(path_);
  auto version = file ? fstatVersion(*file) : Result<FileVersion>(file.error());
  if (!version) {
    // A version that matches no file: the next read takes the file up again.
    version_ = FileVersion{};
    file_.reset();
    return;
  }
  version_ = *version;
  file_ = std::move(*file);
}

template <typename Read>
auto Store::read(const Context& ctx, Read op) {
  using R = typename resultOf<decltype(op(std::declval<const State&>()))>::type;
  // One stat tells whether another process has saved since; a request asks once.
  if (!ctx.ReadChecked(id_)) {
    auto now = statVersion(path_);
    if (!now) {
      return R(now.error());
    }
    bool current = false;
    {
      ReaderLock lock(mu_);
      current = *now == version_;
    }
    if (!current) {
      WriterLock lock(mu_);
      if (Status st = reloadLocked(); !st) {
        return R(st.error());
      }
    }
    ctx.MarkReadChecked(id_);
  }
  ReaderLock lock(mu_);
  return R(op(state_));
}

template <typename Mutation>
auto Store::apply(const Context& ctx, Mutation mutation) {
  using R = decltype(mutation(std::declval<State&>()));
  WriterLock lock(mu_);
  auto held = FileLock::Acquire(ctx, lock_path_, FileLock::Mode::kExclusive);
  if (!held && errors::IsErrno(held.error(), ENOENT)) {
    // No directory yet, so no file: a change that its checks refuse must create neither.
    State trial = state_;
    if (auto refused = mutation(trial); !refused) {
      return refused;
    }
    if (Status st = fs_.MkdirAll(files::Dir(path_), kDirPermissions); !st) {
      return R(st.error());
    }
    held = FileLock::Acquire(ctx, lock_path_, FileLock::Mode::kExclusive);
  }
  if (!held) {
    return R(held.error());
  }
  // The change is made to the file as it stands, another process's latest save included.
  if (Status st = reloadLocked(); !st) {
    return R(st.error());
  }
  State next = state_;
  auto result = mutation(next);
  if (!result) {
    return result;
  }
  if (Status saved = writeState(next); !saved) {
    return R(saved.error());
  }
  state_ = std::move(next);
  // Still under the file's lock, so the file in place is this save.
  recordSavedLocked();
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

// --- reading operations: the live state, up to date with the file ---

Result<control::Device> Store::DeviceByID(const Context& ctx, std::string_view device_id) {
  return read(ctx, [&](const State& s) { return s.DeviceByID(device_id); });
}

Result<control::Device> Store::DeviceByPublicKey(const Context& ctx,
                                                 std::span<const uint8_t> public_key) {
  return read(ctx, [&](const State& s) { return s.DeviceByPublicKey(public_key); });
}

Result<std::vector<control::Device>> Store::Devices(const Context& ctx) {
  return read(ctx, [&](const State& s) { return s.Devices(); });
}

Result<std::vector<control::Endpoint>> Store::Endpoints(const Context& ctx,
                                                        std::string_view device_id) {
  return read(ctx, [&](const State& s) { return s.Endpoints(device_id); });
}

Result<control::Network> Store::NetworkByID(const Context& ctx, std::string_view network_id) {
  return read(ctx, [&](const State& s) { return s.NetworkByID(network_id); });
}

Result<control::Network> Store::NetworkByName(const Context& ctx, std::string_view name) {
  return read(ctx, [&](const State& s) { return s.NetworkByName(name); });
}

Result<control::Network> Store::NetworkByJoinProofSelector(const Context& ctx,
                                                           std::string_view selector) {
  return read(ctx, [&](const State& s) { return s.NetworkByJoinProofSelector(selector); });
}

Result<std::vector<control::Network>> Store::Networks(const Context& ctx) {
  return read(ctx, [&](const State& s) { return s.Networks(); });
}

Result<control::NetworkMembership> Store::NetworkMembership(const Context& ctx,
                                                            std::string_view network_id,
                                                            std::string_view device_id) {
  return read(ctx, [&](const State& s) { return s.NetworkMembership(network_id, device_id); });
}

Result<std::vector<control::NetworkPeer>> Store::NetworkMembers(const Context& ctx,
                                                                std::string_view network_id) {
  return read(ctx, [&](const State& s) { return s.NetworkMembers(network_id); });
}

Result<std::vector<control::NetworkMembershipView>> Store::NetworkMembershipsByDevice(
    const Context& ctx, std::string_view device_id) {
  return read(ctx, [&](const State& s) { return s.NetworkMembershipsByDevice(device_id); });
}

Result<std::vector<control::NetworkPeer>> Store::NetworkPeers(const Context& ctx,
                                                              std::string_view device_id,
                                                              std::string_view network_id) {
  return read(ctx, [&](const State& s) { return s.NetworkPeers(device_id, network_id); });
}

// --- changing operations: each one a mutation saved by apply ---

Result<control::Device> Store::CreateDevice(const Context& ctx, const control::Device& device) {
  return apply(ctx, [&](State& s) { return s.CreateDevice(device); });
}

Result<control::Device> Store::RenameDevice(const Context& ctx, std::string_view device_id,
                                            std::string_view name) {
  return apply(ctx, [&](State& s) { return s.RenameDevice(device_id, name); });
}

Status Store::UpdateDeviceSeen(const Context& ctx, std::string_view device_id, Time at) {
  return apply(ctx, [&](State& s) { return s.UpdateDeviceSeen(device_id, at); });
}

Status Store::BlockDevice(const Context& ctx, std::string_view device_id, Time at) {
  return apply(ctx, [&](State& s) { return s.BlockDevice(device_id, at); });
}

Status Store::UnblockDevice(const Context& ctx, std::string_view device_id) {
  return apply(ctx, [&](State& s) { return s.UnblockDevice(device_id); });
}

Status Store::ReplaceEndpoints(const Context& ctx, std::string_view device_id,
                               const std::vector<control::Endpoint>& endpoints) {
  return apply(ctx, [&](State& s) { return s.ReplaceEndpoints(device_id, endpoints); });
}

Result<control::Network> Store::CreateNetwork(const Context& ctx, const control::Network& network) {
  return apply(ctx, [&](State& s) { return s.CreateNetwork(network); });
}

Result<control::Network> Store::RenameNetwork(const Context& ctx, std::string_view network_id,
                                              std::string_view name, Time at) {
  return apply(ctx, [&](State& s) { return s.RenameNetwork(network_id, name, at); });
}

Status Store::DeleteNetwork(const Context& ctx, std::string_view network_id) {
  return apply(ctx, [&](State& s) { return s.DeleteNetwork(network_id); });
}

Result<control::Network> Store::UpdateNetworkJoinProof(const Context& ctx,
                                                       std::string_view network_id,
                                                       std::string_view selector,
                                                       std::span<const uint8_t> public_key,
                                                       Time at) {
  return apply(ctx, [&](State& s) {
    return s.UpdateNetworkJoinProof(network_id, selector, public_key, at);
  });
}

Result<control::Network> Store::UpdateNetworkBroadcastMode(const Context& ctx,
                                                           std::string_view network_id,
                                                           std::string_view mode, Time at) {
  return apply(ctx, [&](State& s) { return s.UpdateNetworkBroadcastMode(network_id, mode, at); });
}

Result<control::Network> Store::UpdateNetworkUnderlayIPMode(const Context& ctx,
                                                            std::string_view network_id,
                                                            std::string_view mode, Time at) {
  return apply(ctx, [&](State& s) { return s.UpdateNetworkUnderlayIPMode(network_id, mode, at); });
}

Result<control::Network> Store::UpdateNetworkEndpointTTL(const Context& ctx,
                                                         std::string_view network_id,
                                                         int64_t seconds, Time at) {
  return apply(ctx, [&](State& s) { return s.UpdateNetworkEndpointTTL(network_id, seconds, at); });
}

Result<control::Network> Store::UpdateNetworkMemberLimit(const Context& ctx,
                                                         std::string_view network_id, int64_t limit,
                                                         Time at) {
  return apply(ctx, [&](State& s) { return s.UpdateNetworkMemberLimit(network_id, limit, at); });
}

Result<control::Enrollment> Store::EnrollNetworkDevice(
    const Context& ctx, const control::Device& device,
    const control::NetworkMembership& membership) {
  return apply(ctx, [&](State& s) { return s.EnrollNetworkDevice(device, membership); });
}

Result<control::NetworkMembership> Store::UpsertNetworkMembership(
    const Context& ctx, const control::NetworkMembership& membership) {
  return apply(ctx, [&](State& s) { return s.UpsertNetworkMembership(membership); });
}

Status Store::DeleteNetworkMembership(const Context& ctx, std::string_view network_id,
                                      std::string_view device_id) {
  return apply(ctx, [&](State& s) { return s.DeleteNetworkMembership(network_id, device_id); });
}

}  // namespace corvanlink::filestore
