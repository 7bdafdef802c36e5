#include <gtest/gtest.h>

#include "server/internal/sqlitestore/sqlitestore.h"
#include "server/internal/storetesting/storetesting.h"

namespace corvanlink::sqlitestore {
namespace {

TEST(SQLiteStoreCrashTest, KilledWriterLeavesASavedPrefix) {
  storetesting::RunKilledWriters(
      [](const std::string& path) -> Result<std::unique_ptr<control::Store>> {
        auto s = Store::Open(path);
        if (!s) {
          return s.error();
        }
        return std::unique_ptr<control::Store>(std::move(*s));
      },
      storetesting::TempPath("crash/store.sqlite"), 200);
}

}  // namespace
}  // namespace corvanlink::sqlitestore
