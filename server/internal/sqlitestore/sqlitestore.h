#pragma once

// Store: the control store in one SQLite database file, which several processes (the server and
// the administration command line) may use at once. Every operation goes through one
// connection. Devices, networks, memberships and revisions are kept in a read cache, which is
// dropped whenever the database's data version shows another connection's commit: a read scope
// (see Context) asks once, so its later reads are as of that look or newer.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/files.h"
#include "server/internal/control/store.h"
#include "server/internal/sqlitestore/read_cache.h"

namespace corvanlink::sqlitestore {

class Conn;

class Store final : public control::Store {
 public:
  // Opens the database at path, creating the file (0600) and its directory (0700) when missing,
  // and brings its schema to version 2; a database of another schema version opens nothing.
  static Result<std::unique_ptr<Store>> Open(std::string_view path);
  static Result<std::unique_ptr<Store>> Open(std::string_view path, files::FileSystem& fs);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() override;

  // Closes the database; every later operation fails.
  Status Close();

  // The network's change counter: it starts at 1 and grows with every change that a peer of the
  // network could see (policy, memberships, member devices and their endpoints). Not part of
  // control::Store; the peers route uses it when the store offers it.
  Result<uint64_t> NetworkRevision(const Context& ctx, std::string_view network_id);

  // Reads the membership (as NetworkMembership does), lets change edit it and writes it back (as
  // UpsertNetworkMembership does), in one write transaction: no other change to it, from this
  // process or another, falls in between. change edits a copy; it gives false to leave the
  // membership as read (and returned as read) or an error that the call returns. Not part of
  // control::Store; the API uses it, when the store offers it, for changes made from a membership
  // it reads.
  Result<control::NetworkMembership> UpdateNetworkMembership(
      const Context& ctx, std::string_view network_id, std::string_view device_id,
      const std::function<Result<bool>(control::NetworkMembership&)>& change);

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
  // Ordered by source, then address.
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

  // Memberships. The stored join time of an existing membership never changes; the membership
  // returned by an upsert or enrolment carries the join time passed in.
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
  // Each member's endpoints ordered by address, then source.
  Result<std::vector<control::NetworkPeer>> NetworkMembers(const Context& ctx,
                                                           std::string_view network_id) override;
  Result<std::vector<control::NetworkMembershipView>> NetworkMembershipsByDevice(
      const Context& ctx, std::string_view device_id) override;
  // Peers and their endpoints from one snapshot; endpoints ordered by address, then source.
  Result<std::vector<control::NetworkPeer>> NetworkPeers(const Context& ctx,
                                                         std::string_view device_id,
                                                         std::string_view network_id) override;

  // Presence: the statements are in presence.cpp.
  Status WritePresence(const Context& ctx,
                       std::span<const control::PresenceUpdate> updates) override;

 private:
  explicit Store(std::unique_ptr<Conn> conn);

  // Runs op with the connection once it is free, for ctx: a caller whose context ends while it
  // waits gives up with the context's error.
  template <typename Op>
  auto withConn(const Context& ctx, Op op);
  // withConn for a write after which the cache forgets everything: the write, its triggers and
  // its cascades may have changed any record.
  template <typename Op>
  auto change(const Context& ctx, Op op);
  // The record under key in table, read with load and kept when the cache does not hold it.
  // REQUIRES: conn_mu_ is held.
  template <typename T, typename Load>
  Result<T> readThrough(const Context& ctx, Conn& c, ReadCache::Table<T>& table,
                        std::string_view key, Load load);
  // Sets one policy column (statement sql) to value, the normalised setting; a setting that
  // did not normalise is refused, as a missing network when the network does not exist.
  template <typename V>
  Result<control::Network> setPolicy(const Context& ctx, std::string_view sql,
                                     std::string_view network_id, const Result<V>& value, Time at);

  // One connection per store: its statements run one at a time, and a transaction holds it
  // until it ends.
  std::timed_mutex conn_mu_;
  std::unique_ptr<Conn> conn_;  // guarded by conn_mu_; null once closed
  ReadCache cache_;             // guarded by conn_mu_
  // Tells this store's checks apart from another's within one read scope.
  const uint64_t id_;
};

// Writes a consistent copy of the database at store_path to output_path, which must not exist
// yet; its directory is created (0700) when missing. The copy is made within 30 seconds or not
// at all, and appears at output_path only once complete (0600). The store is not initialised.
Status Backup(std::string_view store_path, std::string_view output_path);
Status Backup(std::string_view store_path, std::string_view output_path, files::FileSystem& fs);

}  // namespace corvanlink::sqlitestore
