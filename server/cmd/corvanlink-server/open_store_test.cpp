/*
 * Checks that openStore picks the backend by name and that a change survives close and reopen. The
 * file's first bytes show which format was written, and each backend refuses the other's file.
 */
#include "server/cmd/corvanlink-server/open_store.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"
#include "server/internal/admincli/admin_testing.h"

namespace corvanlink::server {
namespace {

TEST(OpenStoreTest, BackendByNameAndItsFile) {
  testing::TempDir dir;
  struct Case {
    std::string backend;
    std::string file;
    std::string want_prefix;  // of the file after one change
  };
  // "anything else" gets the JSON file store, so its file also starts with a brace.
  const Case cases[] = {
      {"sqlite", "a.db", "SQLite format 3"},
      {"json", "b.json", "{"},
      {"anything else", "c.json", "{"},
  };
  for (const Case& c : cases) {
    {
      auto opened = openStore(c.backend, dir.Path(c.file));
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      ASSERT_TRUE(opened->store->CreateNetwork(Context(), admincli::TestNetwork("office")).ok());
      EXPECT_TRUE(opened->close().ok());
    }
    EXPECT_TRUE(testing::TempDir::Read(dir.Path(c.file)).starts_with(c.want_prefix)) << c.backend;

    auto again = openStore(c.backend, dir.Path(c.file));
    ASSERT_TRUE(again.ok()) << again.error().message();
    auto networks = again->store->Networks(Context());
    ASSERT_TRUE(networks.ok());
    ASSERT_EQ(networks->size(), 1u);
    EXPECT_EQ(networks->front().Name, "office");
  }
  // Each backend refuses the other's file.
  EXPECT_FALSE(openStore("json", dir.Path("a.db")).ok());
  EXPECT_FALSE(openStore("sqlite", dir.Path("b.json")).ok());
}

}  // namespace
}  // namespace corvanlink::server
