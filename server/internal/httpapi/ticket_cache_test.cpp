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
  auto issue = [&](const std::string& text) {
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
  // A small bound to fill; the server's is sized for the fleet.
  constexpr size_t kBound = 1020;
  static_assert(membershipTicketCache::kMaxEntries >= 100'000);
  membershipTicketCache cache(0, kBound);
  const Time t = Time::FromUnix(50, 0);
  const Error boom = NewError("boom");
  EXPECT_FALSE(cache
                   .loadOrIssue(
                       t, [&]() -> Result<std::string> { return boom; }, Key(0))
                   .ok());
  EXPECT_EQ(*cache.loadOrIssue(
                t, [] { return Result<std::string>("ok"); }, Key(0)),
            "ok");
  for (int i = 1; i < static_cast<int>(kBound); ++i) {
    ASSERT_TRUE(cache
                    .loadOrIssue(
                        t, [] { return Result<std::string>("x"); }, Key(i))
                    .ok());
  }
  EXPECT_EQ(cache.size(), kBound);
  // Full: a new key is signed every time without being kept.
  int calls = 0;
  auto count = [&]() -> Result<std::string> { return std::to_string(++calls); };
  EXPECT_EQ(*cache.loadOrIssue(t, count, Key(5000)), "1");
  EXPECT_EQ(*cache.loadOrIssue(t, count, Key(5000)), "2");
  EXPECT_EQ(cache.size(), kBound);
}

TEST(MembershipTicketCacheTest, KeptSecondsAreSharedUntilTheyAgeOut) {
  membershipTicketCache cache(300);
  int signed_count = 0;
  auto issue = [&]() -> Result<std::string> { return std::to_string(++signed_count); };
  const Time epoch_start = Time::FromUnix(1000);
  // Many callers over many seconds ask for the tickets of one issue second, between tickets of
  // their own seconds: each membership of the kept second is signed once.
  std::vector<std::string> first;
  for (int s = 0; s < 300; s += 7) {
    ASSERT_TRUE(cache.loadOrIssue(Time::FromUnix(1000 + s), issue, Key(9)).ok());
    for (int i = 0; i < 3; ++i) {
      const std::string ticket = *cache.loadOrIssue(epoch_start, issue, Key(i));
      if (s == 0) {
        first.push_back(ticket);
      }
      EXPECT_EQ(ticket, first[i]) << s << " " << i;
    }
  }
  EXPECT_EQ(signed_count, 3 + 43);
  // Once the latest second is more than 300 s past it, the second is dropped and its
  // memberships are signed again without being kept.
  const size_t before = cache.size();
  EXPECT_EQ(before, 3u + 43u);
  ASSERT_TRUE(cache.loadOrIssue(Time::FromUnix(1301), issue, Key(9)).ok());
  // Second 1000's four tickets went; 1301's came.
  EXPECT_EQ(cache.size(), before - 4 + 1);
  EXPECT_NE(*cache.loadOrIssue(epoch_start, issue, Key(0)), first[0]);
  EXPECT_EQ(cache.size(), before - 4 + 1);
}

}  // namespace
}  // namespace corvanlink::httpapi
