#include <gtest/gtest.h>

#include "server/internal/filestore/filestore.h"
#include "server/internal/storetesting/storetesting.h"

namespace corvanlink::filestore {
namespace {

TEST(FileStoreCrashTest, KilledWriterLeavesASavedPrefix) {
  storetesting::RunKilledWriters(
      [](const std::string& path) -> Result<std::unique_ptr<control::Store>> {
        auto s = Store::Open(path);
        if (!s) {
          return s.error();
        }
        return std::unique_ptr<control::Store>(std::move(*s));
      },
      storetesting::TempPath("crash/state.json"), 200);
}

}  // namespace
}  // namespace corvanlink::filestore
