/*
 * Tests the String layout and the shape of the build constants: an eight-digit lowercase hex
 * commit and a canonical RFC 3339 date.
 */
#include "platform/version/version.h"

#include <gtest/gtest.h>

#include "platform/time.h"

namespace corvanlink::version {
namespace {

TEST(VersionTest, StringLayout) {
  EXPECT_EQ(String(), std::string(kVersion) + " commit=" + std::string(kCommit) +
                          " date=" + std::string(kDate));
  EXPECT_EQ(kCommit.size(), 8u);
  EXPECT_EQ(kCommit.find_first_not_of("0123456789abcdef"), std::string_view::npos);
  auto date = ParseRFC3339(kDate);
  ASSERT_TRUE(date);
  // Reformatting must give back the exact text, so the stored date is already in whole-second UTC
  // form.
  EXPECT_EQ(date->FormatRFC3339(), kDate);
}

}  // namespace
}  // namespace corvanlink::version
