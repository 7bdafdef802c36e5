#pragma once

// Store: the control store in one SQLite database file, which several processes (the server and
// the administration command line) may use at once: the engine over the database's rows. Every
// operation goes through one connection. Devices, networks, memberships and revisions that reads
// find are kept in a read cache, which is dropped whenever the database's data version shows
// another connection's commit; writes read the database itself.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "server/internal/control/engine.h"
#include "server/internal/sqlitestore/read_cache.h"

namespace corvanlink::sqlitestore {

class Conn;

class Store final : public control::Engine {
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

  // Endpoints come back ordered by source, then address (in listings: by address, then source),
  // and the stored join time of an existing membership never changes.
  control::StoreTraits Traits() const override {
    return {.KeepsFirstJoinedAt = true, .SortsEndpoints = true};
  }

  // Kept by triggers: see the schema.
  Result<uint64_t> NetworkRevision(const Context& ctx, std::string_view network_id) override;
  // The engine's rule as one conditional statement per update (presence.cpp).
  Status WritePresence(const Context& ctx,
                       std::span<const control::PresenceUpdate> updates) override;

 protected:
  Status read(const Context& ctx, ReadKind kind, const RecordsFn& fn) override;
  Status write(const Context& ctx, const RecordsFn& fn) override;

 private:
  explicit Store(std::unique_ptr<Conn> conn);

  // Runs op(connection, cache) once the connection is free, for ctx: a caller whose context ends
  // while it waits gives up with the context's error.
  template <typename Op>
  auto withConn(const Context& ctx, Op op) EXCLUDES(conn_mu_);
  // Takes conn_mu_, or gives up (false) once ctx has ended.
  bool lockConn(const Context& ctx) TRY_ACQUIRE(true, conn_mu_);

  // One connection per store: its statements run one at a time, and a transaction holds it
  // until it ends.
  TimedMutex conn_mu_;
  std::unique_ptr<Conn> conn_ GUARDED_BY(conn_mu_);  // null once closed
  ReadCache cache_ GUARDED_BY(conn_mu_);
};

// Writes a consistent copy of the database at store_path to output_path, which must not exist
// yet; its directory is created (0700) when missing. The copy is made within 30 seconds or not
// at all, and appears at output_path only once complete (0600). The store is not initialised.
Status Backup(std::string_view store_path, std::string_view output_path);
Status Backup(std::string_view store_path, std::string_view output_path, files::FileSystem& fs);

}  // namespace corvanlink::sqlitestore
