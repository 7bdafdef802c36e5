#pragma once

// Test support shared by the persistent stores: private temporary paths, and the crash test
// that kills a process in the middle of its changes.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "server/internal/control/store.h"

namespace corvanlink::storetesting {

// A new path inside a private directory of this process, removed with everything in it when
// the process ends; every call gives another path.
std::string TempPath(std::string_view name);

// Opens the store kept at a path; a store is closed when it is destroyed.
using StoreOpener = std::function<Result<std::unique_ptr<control::Store>>(const std::string&)>;

// The opener of a store type S with a static Open(path).
template <typename S>
StoreOpener OpenerOf() {
  return [](const std::string& path) -> Result<std::unique_ptr<control::Store>> {
    auto s = S::Open(path);
    if (!s) {
      return s.error();
    }
    return std::unique_ptr<control::Store>(std::move(*s));
  };
}

// Runs a child process that changes the store at path in an endless loop and reports every
// change that the store said was saved, kills it with SIGKILL after a random delay, and checks
// that the store then opens and holds exactly the changes up to the last one reported, or
// one more (a change may be on disk before its report). Repeats for kills rounds, each child
// continuing where the store stands. Failures are reported through GoogleTest.
void RunKilledWriters(const StoreOpener& open, const std::string& path, int kills);

}  // namespace corvanlink::storetesting
