#pragma once

// Test support shared by the persistent stores: private temporary paths, and the crash test
// that kills a process in the middle of its changes.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/result.h"
#include "server/internal/control/store.h"
#include "server/internal/control/storetest/store_conformance.h"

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

// The path of the store that the last backend made by BackendOf opened: the running test's.
std::string& LastStorePath();

// A backend for the store conformance suite that opens a store S at a new path ending in file
// for every test, its file calls going through fs.
template <typename S>
control::storetest::StoreBackend BackendOf(std::string name, std::string file,
                                           files::FileSystem& fs = files::Default()) {
  return control::storetest::StoreBackend{
      .name = std::move(name),
      .open = [file, &fs]() -> std::unique_ptr<control::Store> {
        LastStorePath() = TempPath(file);
        auto s = S::Open(LastStorePath(), fs);
        EXPECT_TRUE(s) << s.error().message();
        if (!s) {
          return nullptr;
        }
        return std::move(*s);
      },
  };
}

// Runs a child process that changes the store at path in an endless loop and reports every
// change that the store said was saved, kills it with SIGKILL after a random delay, and checks
// that the store then opens and holds exactly the changes up to the last one reported, or
// one more (a change may be on disk before its report). Repeats for kills rounds, each child
// continuing where the store stands. Failures are reported through GoogleTest.
void RunKilledWriters(const StoreOpener& open, const std::string& path, int kills);

}  // namespace corvanlink::storetesting
