/*
 * Opens a store by backend name. "sqlite" gives the SQLite store with a close that calls its
 * Close. Any other name gives the JSON file store, with a close that does nothing. The server
 * variant opens the file store through OpenForServer.
 */
#include "server/cmd/corvanlink-server/open_store.h"

#include "server/internal/filestore/filestore.h"
#include "server/internal/sqlitestore/sqlitestore.h"

namespace corvanlink::server {
namespace {

Result<OpenedStore> open(std::string_view backend, std::string_view path, bool for_server) {
  if (backend == "sqlite") {
    auto db = sqlitestore::Store::Open(path);
    if (!db.ok()) {
      return db.error();
    }
    // The close lambda keeps a plain pointer, valid only while the store moved into the same
    // OpenedStore is alive.
    sqlitestore::Store* raw = db->get();
    return OpenedStore{std::move(*db), [raw] { return raw->Close(); }};
  }
  auto file = for_server ? filestore::Store::OpenForServer(path) : filestore::Store::Open(path);
  if (!file.ok()) {
    return file.error();
  }
  return OpenedStore{std::move(*file), [] { return OkStatus(); }};
}

}  // namespace

Result<OpenedStore> openStore(std::string_view backend, std::string_view path) {
  return open(backend, path, false);
}

Result<OpenedStore> openServerStore(std::string_view backend, std::string_view path) {
  return open(backend, path, true);
}

}  // namespace corvanlink::server
