/*
 * Runs the shared killed-writer check against the SQLite store, which the shared opener opens on a
 * database file under a temporary path.
 */
#include <gtest/gtest.h>

#include "server/internal/sqlitestore/sqlitestore.h"
#include "server/internal/storetesting/storetesting.h"

namespace corvanlink::sqlitestore {
namespace {

TEST(SQLiteStoreCrashTest, KilledWriterLeavesASavedPrefix) {
  storetesting::RunKilledWriters(storetesting::OpenerOf<Store>(),
                                 storetesting::TempPath("crash/store.sqlite"), 200);
}

}  // namespace
}  // namespace corvanlink::sqlitestore
