#include "server/cmd/corvanlink-server/open_store.h"

#include "server/internal/filestore/filestore.h"
#include "server/internal/sqlitestore/sqlitestore.h"

namespace corvanlink::server {

Result<OpenedStore> openStore(std::string_view backend, std::string_view path) {
  if (backend == "sqlite") {
    auto db = sqlitestore::Store::Open(path);
    if (!db.ok()) {
      return db.error();
    }
    sqlitestore::Store* raw = db->get();
    return OpenedStore{std::move(*db), [raw] { return raw->Close(); }};
  }
  auto file = filestore::Store::Open(path);
  if (!file.ok()) {
    return file.error();
  }
  return OpenedStore{std::move(*file), [] { return OkStatus(); }};
}

}  // namespace corvanlink::server
