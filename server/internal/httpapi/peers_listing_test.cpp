#include "server/internal/httpapi/peers_listing.h"

#include <gtest/gtest.h>

#include "server/internal/httpapi/forwarding_store.h"

namespace corvanlink::httpapi {
namespace {

const Time kT0 = Time::FromUnix(1'800'000'000);

control::NetworkPeer member(std::string id, std::vector<control::Endpoint> endpoints = {},
                            bool auto_connect = true) {
  control::NetworkPeer p;
  p.Device.ID = id;
  p.Membership.DeviceID = std::move(id);
  p.Membership.State = std::string(control::kMembershipStateActive);
  p.Membership.AutoConnect = auto_connect;
  p.Endpoints = std::move(endpoints);
  return p;
}

control::Endpoint endpoint(std::string addr, Time at) { return {std::move(addr), "reported", at}; }

TEST(SharedListingTest, KeepsListedMembersByIDAndKnowsWhenFreshnessMayMove) {
  control::NetworkPeer blocked = member("c");
  blocked.Device.BlockedAt = kT0;
  control::NetworkPeer inactive = member("e");
  inactive.Membership.State = "blocked";
  const Time now = kT0.Add(Duration::Seconds(100));
  SharedListing l = BuildSharedListing(
      {member("d", {endpoint("10.0.0.4:1", kT0.Add(Duration::Seconds(90)))}), blocked,
       member("b", {endpoint("10.0.0.2:1", kT0.Add(Duration::Seconds(70))),
                    endpoint("10.0.0.3:1", kT0)}),
       member("a"), member("f", {}, false), inactive},
      7, 45, now);
  ASSERT_EQ(l.Members.size(), 3u);
  EXPECT_EQ(l.Members[0].Device.ID, "a");
  EXPECT_EQ(l.Members[1].Device.ID, "b");
  EXPECT_EQ(l.Members[2].Device.ID, "d");
  EXPECT_EQ(l.IndexOf("d"), 2);
  EXPECT_EQ(l.IndexOf("c"), -1);
  // b's second endpoint is 100 s old: stale and marked; its first is fresh until 70 + 45 s.
  ASSERT_EQ(l.Fresh[1].size(), 1u);
  EXPECT_EQ(l.Fresh[1][0].addr, "10.0.0.2:1");
  EXPECT_TRUE(l.StaleMarks[0].empty());
  EXPECT_FALSE(l.StaleMarks[1].empty());
  EXPECT_TRUE(l.StaleMarksExcept("b").empty());
  EXPECT_EQ(l.StaleMarksExcept("a").size(), 1u);
  // A stale endpoint may be reported again: looked for a third of the TTL after reading, which
  // here comes before the first fresh endpoint's boundary.
  EXPECT_EQ(l.ValidUntil, now.Add(Duration::Seconds(15) - Duration::Nanoseconds(1)));

  SharedListing fresh =
      BuildSharedListing({member("b", {endpoint("10.0.0.2:1", kT0)})}, 7, 45, kT0);
  EXPECT_EQ(fresh.ValidUntil, kT0.Add(Duration::Seconds(45)));
  // A zero time was never reported: stale.
  SharedListing never =
      BuildSharedListing({member("b", {endpoint("10.0.0.2:1", Time())})}, 7, 45, kT0);
  EXPECT_TRUE(never.Fresh[0].empty());
  EXPECT_FALSE(never.StaleMarks[0].empty());
}

// Counts the member reads; nothing else is asked of it.
class countingReads : public ForwardingStore {
 public:
  countingReads() : ForwardingStore(nullptr) {}
  Result<std::vector<control::NetworkPeer>> NetworkMembers(const Context&,
                                                           std::string_view) override {
    ++reads;
    return std::vector<control::NetworkPeer>{member("a")};
  }
  int reads = 0;
};

TEST(PeersListingsTest, ReadsOncePerRevisionAndFreshnessChangeAndForgetsIdleNetworks) {
  countingReads store;
  control::Network n;
  n.ID = "n1";
  n.EndpointTTLSeconds = 45;
  PeersListings listings;
  auto get = [&](uint64_t revision, Time at) {
    Result<std::shared_ptr<const SharedListing>> l =
        listings.Get(Context(), store, n, revision, at, kT0);
    EXPECT_TRUE(l.ok());
    return l.ok() ? *l : nullptr;
  };
  auto first = get(1, kT0);
  // Nothing to age out: one read for any number of polls at one revision.
  for (int s = 0; s < 100; ++s) {
    EXPECT_EQ(get(1, kT0.Add(Duration::Seconds(s))), first);
  }
  EXPECT_EQ(store.reads, 1);
  auto second = get(2, kT0.Add(Duration::Seconds(100)));
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Revision, 2u);
  EXPECT_EQ(store.reads, 2);
  // A clock that went back reads again rather than trust a future reading.
  get(2, kT0);
  EXPECT_EQ(store.reads, 3);
  EXPECT_EQ(listings.Size(), 1u);
  // Unpolled for long, the network's listing is dropped at the next sweep.
  control::Network other = n;
  other.ID = "n2";
  ASSERT_TRUE(listings.Get(Context(), store, other, 1, kT0.Add(Duration::Seconds(3600)), kT0).ok());
  EXPECT_EQ(listings.Size(), 1u);
  // A listing read before the instant asked for (a new ticket epoch) is read again, once.
  const Time epoch = kT0.Add(Duration::Seconds(3700));
  const int reads = store.reads;
  auto fresh = listings.Get(Context(), store, other, 1, epoch, epoch);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(store.reads, reads + 1);
  ASSERT_TRUE(
      listings.Get(Context(), store, other, 1, epoch.Add(Duration::Seconds(1)), epoch).ok());
  EXPECT_EQ(store.reads, reads + 1);
}

}  // namespace
}  // namespace corvanlink::httpapi
