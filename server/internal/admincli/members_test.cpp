// The "members" group.

#include <gtest/gtest.h>

#include "server/internal/admincli/test_store.h"
#include "server/internal/control/errors.h"

namespace corvanlink::admincli {
namespace {

using control::Network;

// Alpha holds two devices: a_ with two endpoint records, and b_ with auto_connect off, blocked
// five minutes after T0.
class MembersTest : public AdminTest {
 protected:
  void SetUp() override {
    alpha_ = addNetwork("alpha");
    a_ = enroll("a-dev", alpha_).Device;
    b_ = enroll("b-dev", alpha_, {.state = "active", .auto_connect = false}).Device;
    ASSERT_TRUE(
        store_.inner()
            .ReplaceEndpoints(Context(), a_.ID,
                              {{"198.51.100.1:4000", "reported", T0()},
                               {"203.0.113.9:51820", "observed", T0().Add(Duration::Seconds(2))}})
            .ok());
    ASSERT_TRUE(store_.inner().BlockDevice(Context(), b_.ID, T0().Add(Duration::Minutes(5))).ok());
  }

  // The virtual IP is read back from the store because it is assigned at enrolment. It stays empty
  // if d has no membership in alpha.
  std::string memberLine(const control::Device& d, std::string_view rest) {
    auto m = *store_.inner().NetworkMembers(Context(), alpha_.ID);
    std::string ip;
    for (const auto& p : m) {
      if (p.Device.ID == d.ID) {
        ip = p.Membership.VirtualIP;
      }
    }
    return "member device=" + d.ID + " name=" + d.Name + " virtual_ip=" + ip + " " +
           std::string(rest) + "\n";
  }

  Network alpha_;
  control::Device a_;
  control::Device b_;
};

TEST_F(MembersTest, ListAndEndpoints) {
  const std::string header = "network name=alpha id=" + alpha_.ID + " members=2\n";
  const std::string a_line =
      memberLine(a_,
                 "state=active auto_connect=true last_seen_at=2026-01-02T03:04:05Z blocked_at=- "
                 "endpoints=2");
  const std::string b_line =
      memberLine(b_,
                 "state=blocked auto_connect=false last_seen_at=2026-01-02T03:04:05Z "
                 "blocked_at=2026-01-02T03:09:05Z endpoints=0");
  // "ALPHA" resolves to alpha, so network lookup by name ignores case.
  EXPECT_EQ(run({"members", "list", "-network", "ALPHA"}), ok(header + a_line + b_line));
  // The network id is accepted as well. b_ has no endpoints, so "endpoint none" follows its line.
  EXPECT_EQ(run({"members", "endpoints", "-network", alpha_.ID}),
            ok(header + a_line +
               "endpoint addr=198.51.100.1:4000 source=reported "
               "updated_at=2026-01-02T03:04:05Z\n"
               "endpoint addr=203.0.113.9:51820 source=observed "
               "updated_at=2026-01-02T03:04:07Z\n" +
               b_line + "endpoint none\n"));

  // An empty network prints just the header, with no "endpoint none" line, in both subcommands.
  Network empty = addNetwork("empty");
  EXPECT_EQ(run({"members", "list", "-network", "empty"}),
            ok("network name=empty id=" + empty.ID + " members=0\n"));
  EXPECT_EQ(run({"members", "endpoints", "-network", "empty"}),
            ok("network name=empty id=" + empty.ID + " members=0\n"));
}

TEST_F(MembersTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The "nosuch" remove case shows the network is resolved before the device id is parsed.
  const Case cases[] = {
      {{"list"}, "valid -network is required"},
      {{"endpoints", "-network", "nosuch"}, "not found"},
      {{"list", "-device", a_.ID}, "flag provided but not defined: -device"},
      {{"remove", "-network", "alpha"}, "valid -device is required"},
      {{"remove", "-network", "alpha", "-device", "not-an-id"}, "valid -device is required"},
      {{"remove", "-network", "nosuch", "-device", "not-an-id"}, "not found"},
      {{"remove", "-network", "alpha", "-device", idFor("nobody")}, "not found"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"members"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(args), fails(c.want)) << ::testing::PrintToString(c.args);
  }
  // None of the failing commands removed a membership.
  EXPECT_EQ(store_.inner().NetworkMembers(Context(), alpha_.ID)->size(), 2u);
}

TEST_F(MembersTest, RemoveLastMembershipDeletesTheDevice) {
  Network beta = addNetwork("beta");
  enroll("a-dev", beta);
  EXPECT_EQ(run({"members", "remove", "-network", "alpha", "-device", " " + a_.ID + " "}),
            ok("removed member network=alpha device=" + a_.ID + "\n"));
  // The device still has its beta membership, so it survives.
  EXPECT_TRUE(store_.inner().DeviceByID(Context(), a_.ID).ok());
  EXPECT_EQ(run({"members", "remove", "-network", "beta", "-device", a_.ID}),
            ok("removed member network=beta device=" + a_.ID + "\n"));
  // Removing its last membership deleted the device itself.
  auto gone = store_.inner().DeviceByID(Context(), a_.ID);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(errors::Is(gone.error(), control::ErrNotFound));
  // A membership that is gone is the store's not-found.
  EXPECT_EQ(run({"members", "remove", "-network", "beta", "-device", a_.ID}), fails("not found"));
}

}  // namespace
}  // namespace corvanlink::admincli
