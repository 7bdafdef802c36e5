#pragma once

// Opening the configured store backend, shared by the service and the admin command line.

#include <functional>
#include <memory>
#include <string_view>

#include "platform/result.h"
#include "server/internal/control/store.h"

namespace corvanlink::server {

struct OpenedStore {
  std::unique_ptr<control::Store> store;
  // Closes the SQLite database; nothing to do for the JSON file, which is saved on every change.
  std::function<Status()> close;
};

// Backend "sqlite" opens the SQLite store at path; any other value the JSON file store (the
// configuration has already limited the backend to those two).
Result<OpenedStore> openStore(std::string_view backend, std::string_view path);
// The same for the server, which holds the store open for as long as the store lives, so that a
// restore of a JSON store refuses meanwhile.
Result<OpenedStore> openServerStore(std::string_view backend, std::string_view path);

}  // namespace corvanlink::server
