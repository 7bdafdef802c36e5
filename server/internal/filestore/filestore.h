#pragma once

// Store: the control store kept in memory and saved after every successful change as one JSON
// document in one file. Several processes may share the file (the server and admin commands):
// each change is made under a lock on "<file>.lock" to the file as it stands, and a read first
// takes up the file when another process has replaced it since this one last read or wrote it.
// A server also holds "<file>.serving" for as long as it has the store open, so that a restore
// can tell.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/sync.h"
#include "server/internal/control/store.h"
#include "server/internal/filestore/file_lock.h"
#include "server/internal/filestore/state.h"

namespace corvanlink::filestore {

// The most a store file may hold, final newline included, when read and when written.
inline constexpr size_t kMaxFileBytes = 67108864;

// LockForRestore's answer while a server has the store open.
inline const Error ErrInUseByServer =
    NewError("the JSON store is open in a running server; stop the server first");

// What identifies one version of the store file without reading it. Every save puts a new file
// in place, with an inode number of its own as long as the store that compares still holds the
// file it knows open; an edit in place changes the size or the times.
struct FileVersion {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedNanos = 0;
  int64_t ChangedNanos = 0;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// The store file held still for a restore: no server has it open, none can open it, and no
// admin command can change it while this lives.
class RestoreLock {
 public:
  RestoreLock(FileLock serving, FileLock writing)
      : serving_(std::move(serving)), writing_(std::move(writing)) {}

 private:
  FileLock serving_;
  FileLock writing_;
};

// Takes the store at path for a restore; ErrInUseByServer while a server has it open. The
// store's directory must exist.
Result<RestoreLock> LockForRestore(const Context& ctx, std::string_view path);

class Store final : public control::Store {
 public:
  // Opens the store saved at path. A missing file gives an empty store; the file and its
  // directory are created by the first successful change. A file that cannot be read or does
  // not hold a valid store opens nothing.
  static Result<std::unique_ptr<Store>> Open(std::string_view path);
  // The same, with the file calls going through fs.
  static Result<std::unique_ptr<Store>> Open(std::string_view path, files::FileSystem& fs);
  // Opens the store for a server, which holds it open until the store is destroyed (a restore
  // then refuses). Creates the store's directory (0700) when missing, to hold the lock in it;
  // waits while a restore is under way.
  static Result<std::unique_ptr<Store>> OpenForServer(std::string_view path);
  static Result<std::unique_ptr<Store>> OpenForServer(std::string_view path, files::FileSystem& fs);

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

 private:
  Store(std::string path, files::FileSystem& fs, std::optional<FileLock> serving);
  static Result<std::unique_ptr<Store>> open(std::string_view path, files::FileSystem& fs,
                                             bool for_server);

  // Runs op on the live state, after taking up the file when another process replaced it; a
  // read scope in ctx looks at the file once.
  template <typename Read>
  auto read(const Context& ctx, Read op) EXCLUDES(mu_);
  // Under the file's lock: takes up the file when it changed, runs mutation on a copy of the
  // state, saves the copy and only then makes it the live state; a failed mutation or save
  // leaves state and file as they were.
  template <typename Mutation>
  auto apply(const Context& ctx, Mutation mutation) EXCLUDES(mu_);
  // Makes the file's content the live state unless it is the version already taken up. A file
  // that cannot be read or decoded is an error, and the live state stays as it was.
  Status reloadLocked() REQUIRES(mu_);
  // Records the file now in place, just saved under the file's lock, as the live state's.
  void recordSavedLocked() REQUIRES(mu_);
  // Replaces the file with the document of state, durably.
  Status writeState(const State& state) REQUIRES(mu_);

  SharedMutex mu_;
  const std::string path_;
  const std::string lock_path_;
  // Tells a read scope in a Context that this store has looked at the file.
  const uint64_t id_;
  files::FileSystem& fs_;
  // Held by a server's store for its whole life.
  const std::optional<FileLock> serving_;
  State state_ GUARDED_BY(mu_);
  // The version of the file that state_ stands for; nothing while there is no file.
  std::optional<FileVersion> version_ GUARDED_BY(mu_);
  // That file, kept open so that its inode number is not given to a newer file meanwhile.
  std::optional<files::File> file_ GUARDED_BY(mu_);
};

}  // namespace corvanlink::filestore
