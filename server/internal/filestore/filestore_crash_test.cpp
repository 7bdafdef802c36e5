/*
 * Drives the shared killed-writer harness against the file store, with a count of 200, on a
 * temporary state file under a crash directory.
 */
#include <gtest/gtest.h>

#include "server/internal/filestore/filestore.h"
#include "server/internal/storetesting/storetesting.h"

namespace corvanlink::filestore {
namespace {

TEST(FileStoreCrashTest, KilledWriterLeavesASavedPrefix) {
  storetesting::RunKilledWriters(storetesting::OpenerOf<Store>(),
                                 storetesting::TempPath("crash/state.json"), 200);
}

}  // namespace
}  // namespace corvanlink::filestore
