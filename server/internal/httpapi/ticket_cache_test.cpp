#include "server/internal/httpapi/ticket_cache.h"

#include <gtest/gtest.h>

namespace corvanlink::httpapi {
namespace {

membershipTicketCacheKey Key(int i) {
  return {.networkID = "n",
          .deviceID = "d" + std::to_string(i),
          .devicePublicKey = "k",
          .virtualIP = "10.0.0.1",
          .policyRevision = "r"};
}

TEST(MembershipTicketCacheTest, SharesTicketsWithinOneSecondOnly) {
  membershipTicketCache cache;
  int signed_count = 0;
  auto issue = [&](std::string text) {
    return [&, text]() -> Result<std::string> {
      ++signed_count;
      return text;
    };
  };
  const Time t = Time::FromUnix(1000, 0);
  EXPECT_EQ(*cache.loadOrIssue(t, issue("a"), Key(1)), "a");
  // Later in the same second: the cached ticket, no signing.
  EXPECT_EQ(*cache.loadOrIssue(Time::FromUnix(1000, 999999999), issue("b"), Key(1)), "a");
  EXPECT_EQ(signed_count, 1);
  // The next second empties the cache.
  EXPECT_EQ(*cache.loadOrIssue(Time::FromUnix(1001, 0), issue("c"), Key(1)), "c");
  EXPECT_EQ(cache.size(), 1u);
  // An earlier second is signed but neither cached nor allowed to reset the cache.
  EXPECT_EQ(*cache.loadOrIssue(t, issue("old"), Key(1)), "old");
  EXPECT_EQ(*cache.loadOrIssue(Time::FromUnix(1001, 5), issue("d"), Key(1)), "c");
  EXPECT_EQ(signed_count, 3);
}

TEST(MembershipTicketCacheTest, ErrorsAreNotCachedAndTheCacheIsBounded) {
  membershipTicketCache cache;
  const Time t = Time::FromUnix(50, 0);
  const Error boom = NewError("boom");
  EXPECT_FALSE(cache
                   .loadOrIssue(
                       t, [&]() -> Result<std::string> { return boom; }, Key(0))
                   .ok());
  EXPECT_EQ(*cache.loadOrIssue(
                t, [] { return Result<std::string>("ok"); }, Key(0)),
            "ok");
  for (int i = 1; i < static_cast<int>(membershipTicketCache::kMaxEntries); ++i) {
    ASSERT_TRUE(cache
                    .loadOrIssue(
                        t, [] { return Result<std::string>("x"); }, Key(i))
                    .ok());
  }
  EXPECT_EQ(cache.size(), membershipTicketCache::kMaxEntries);
  // Full: a new key is signed every time without being kept.
  int calls = 0;
  auto count = [&]() -> Result<std::string> { return std::to_string(++calls); };
  EXPECT_EQ(*cache.loadOrIssue(t, count, Key(5000)), "1");
  EXPECT_EQ(*cache.loadOrIssue(t, count, Key(5000)), "2");
  EXPECT_EQ(cache.size(), membershipTicketCache::kMaxEntries);
}

}  // namespace
}  // namespace corvanlink::httpapi
