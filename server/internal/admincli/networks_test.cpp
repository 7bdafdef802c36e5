// The "networks" group: output lines, effective values of out-of-range records, validation
// before any change, and network resolution.

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/strings.h"
#include "platform/testing/temp_dir.h"
#include "server/internal/admincli/commands.h"
#include "server/internal/admincli/test_store.h"
#include "server/internal/control/errors.h"
#include "server/internal/control/network_policy.h"

namespace corvanlink::admincli {
namespace {

using control::Network;

// Join secret that create accepts; the tests write it into files in dir_, with or without a
// trailing newline.
constexpr std::string_view kSecret = "correct horse battery staple 42";
// A second accepted secret for rotate-secret; the test then checks the stored key against one
// derived from it and the network's current name.
constexpr std::string_view kOtherSecret = "another secret of enough length";

class NetworksTest : public AdminTest {
 protected:
  // The stored record, or an empty one when there is none.
  Network stored(std::string_view name) {
    // Reads through inner(), so the lookup is not counted, cannot hit a FailOn failure and ignores
    // records set with OverrideNetwork.
    auto n = store_.inner().NetworkByName(Context(), name);
    // Falling back to a default record lets a test compare the before and after states even when
    // the text resolves to nothing, such as "nosuch" in PolicySettings.
    return n.ok() ? *n : Network{};
  }

  // The settings part of a full network line.
  static std::string settings(const Network& n, std::string_view broadcast,
                              std::string_view underlay, int64_t ttl, std::string_view cidr,
                              int64_t limit) {
    // Fields follow the order the command prints them in. The policy_revision comes from the
    // record passed in, so a caller must pass the record as it stands after any change, which the
    // tests do by re-reading it.
    return "broadcast_mode=" + std::string(broadcast) +
           " underlay_ip_mode=" + std::string(underlay) +
           " endpoint_ttl_seconds=" + std::to_string(ttl) +
           " virtual_ipv4_cidr=" + std::string(cidr) + " member_limit=" + std::to_string(limit) +
           " policy_revision=" + control::NetworkPolicyRevision(n);
  }
  static std::string defaults(const Network& n, int64_t limit = 255) {
    return settings(n, "filtered", "ipv4-only", 45, "10.253.0.0/16", limit);
  }

  // Holds the secret files and the symlink that the create and rotate tests read.
  testing::TempDir dir_;
};

TEST_F(NetworksTest, ListAndShowCountMembersByStateAndBlock) {
  Network alpha = addNetwork("alpha");
  // beta gets its own /24 and a member limit of 7, and both show in its list line.
  Network beta = addNetwork("beta", "10.9.0.0/24", 7);
  enroll("a-dev", alpha);
  // A blocked membership counts toward blocked.
  enroll("b-dev", alpha, {.state = "blocked"});
  enroll("c-dev", alpha, {.state = "suspended"});  // neither active nor blocked
  // d-dev stays an active member, but its device is blocked below, so it also counts as blocked.
  // alpha ends with members=4, active=1 (a-dev) and blocked=2 (b-dev and d-dev).
  auto d = enroll("d-dev", alpha);
  ASSERT_TRUE(store_.inner().BlockDevice(Context(), d.Device.ID, T0()).ok());
  // The same name yields the same key and device ID, so this adds the existing a-dev to beta
  // rather than creating a new device.
  control::Device a = enroll("a-dev", beta).Device;
  // Endpoints belong to the device, so alpha's show reports endpoints=2 through its member a-dev.
  ASSERT_TRUE(store_.inner()
                  .ReplaceEndpoints(Context(), a.ID,
                                    {{"198.51.100.1:4000", "reported", T0()},
                                     {"[2001:db8::1]:4000", "observed", T0()}})
                  .ok());
  // An hour later, so beta's updated_at (04:04:05) differs from alpha's.
  clock_.Advance(Duration::Hours(1));
  ASSERT_TRUE(store_.inner().UpdateNetworkEndpointTTL(Context(), beta.ID, 30, clock_.Now()).ok());
  // Re-read so that the expected policy revision is computed from the 30 second TTL.
  beta = stored("beta");

  // list lines omit endpoints and created_at, and show adds them.
  EXPECT_EQ(run({"networks", "list"}),
            ok("network name=alpha id=" + alpha.ID + " " + defaults(alpha) +
               " members=4 active=1 blocked=2 updated_at=2026-01-02T03:04:05Z\n"
               "network name=beta id=" +
               beta.ID + " " + settings(beta, "filtered", "ipv4-only", 30, "10.9.0.0/24", 7) +
               " members=1 active=1 blocked=0 updated_at=2026-01-02T04:04:05Z\n"));
  EXPECT_EQ(run({"networks", "show", "-network", "alpha"}),
            ok("network name=alpha id=" + alpha.ID + " " + defaults(alpha) +
               " members=4 active=1 blocked=2 endpoints=2 created_at=2026-01-02T03:04:05Z"
               " updated_at=2026-01-02T03:04:05Z\n"));
}

TEST_F(NetworksTest, ListStopsAtAFailedMemberRead) {
  Network alpha = addNetwork("alpha");
  addNetwork("beta");
  // With after=1 the first NetworkMembers call (alpha) succeeds and every later one fails, so the
  // read for beta fails.
  store_.FailOn("NetworkMembers", NewError("disk on fire"), 1);
  Outcome got = run({"networks", "list"});
  // alpha's line was already written when beta failed; the command exits 1 and prints no line for
  // beta.
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, "network name=alpha id=" + alpha.ID + " " + defaults(alpha) +
                         " members=0 active=0 blocked=0 updated_at=2026-01-02T03:04:05Z\n");
  EXPECT_EQ(got.err, "error: disk on fire\n");
}

// A record the normalisers would refuse (an older or hand-edited store) shows the values the
// rest of the system acts on.
TEST_F(NetworksTest, OutOfRangeRecordsShowEffectiveValues) {
  // One stored record with raw field values, and the effective values expected in the output.
  struct Case {
    std::string broadcast, underlay;
    int64_t ttl;
    std::string cidr;
    int64_t limit;
    std::string want;  // broadcast underlay ttl cidr limit, as printed
  };
  const Case cases[] = {
      {"LOUD", "", 0, "", 0, "filtered ipv4-only 45 10.253.0.0/16 255"},
      {" ALL ", "Dual-Stack", 601, "10.1.2.3/24", 0, "all dual-stack 45 10.1.2.0/24 254"},
      {"", "ipv6-only", 9, "192.168.0.0/16", 300, "filtered ipv6-only 45 10.253.0.0/16 255"},
      {"all", "bogus", 600, "172.16.5.0/24", 255, "all ipv4-only 600 172.16.5.0/24 255"},
      {"filtered", "ipv4-only", 10, "10.9.0.0/16", 7, "filtered ipv4-only 10 10.9.0.0/16 7"},
      {"filtered", "ipv4-only", -45, "not a cidr", -1, "filtered ipv4-only 45 10.253.0.0/16 255"},
  };
  Network base = addNetwork("alpha");
  for (const Case& c : cases) {
    // Each case starts from the stored record, so only the five fields differ and the ID, name and
    // times stay alpha's.
    Network n = base;
    n.BroadcastMode = c.broadcast;
    n.UnderlayIPMode = c.underlay;
    n.EndpointTTLSeconds = c.ttl;
    n.VirtualIPv4CIDR = c.cidr;
    n.MemberLimit = c.limit;
    // The inner store keeps base. Only reads through store_, which the commands use, see n.
    store_.OverrideNetwork(n);
    std::istringstream want(c.want);
    std::string broadcast, underlay, cidr;
    int64_t ttl = 0, limit = 0;
    // The expected values are read back from the space-separated want string in Case order.
    want >> broadcast >> underlay >> ttl >> cidr >> limit;
    // The expected revision comes from the raw record n, not from the effective values.
    std::string line = "network name=alpha id=" + n.ID + " " +
                       settings(n, broadcast, underlay, ttl, cidr, limit) + " members=0";
    EXPECT_EQ(run({"networks", "list"}),
              ok(line + " active=0 blocked=0 updated_at=2026-01-02T03:04:05Z\n"))
        << c.want;
    // Showing by ID goes through the NetworkByID lookup, which is overridden as well.
    EXPECT_EQ(run({"networks", "show", "-network", n.ID}),
              ok(line + " active=0 blocked=0 endpoints=0 created_at=2026-01-02T03:04:05Z"
                        " updated_at=2026-01-02T03:04:05Z\n"))
        << c.want;
    // The limit that networkMemberLimit gives for the raw record matches the printed one.
    EXPECT_EQ(networkMemberLimit(n), limit) << c.want;
  }
}

TEST_F(NetworksTest, CreateNormalisesAndFillsDefaults) {
  // The secret file ends with a newline, and the secret is still accepted.
  std::string secret = dir_.Write("secret", std::string(kSecret) + "\n");
  // " Office " is trimmed and lower-cased, so the stored name is office.
  EXPECT_EQ(run({"networks", "create", "-name", " Office ", "-join-secret-file", secret}).err, "");
  Network office = stored("office");
  EXPECT_EQ(run({"networks", "list"}).out,
            "network name=office id=" + office.ID + " " + defaults(office) +
                " members=0 active=0 blocked=0 updated_at=2026-01-02T03:04:05Z\n");
  // T0 carries 123456789 nanoseconds and the stored time keeps 123456000, so storage keeps
  // microseconds while printed times show whole seconds.
  EXPECT_EQ(office.CreatedAt, Time::Date(2026, 1, 2, 3, 4, 5, 123456000));
  // A new network's update time equals its creation time.
  EXPECT_EQ(office.UpdatedAt, office.CreatedAt);
  // The generated identifier is 43 characters long.
  EXPECT_EQ(office.ID.size(), 43u);

  // The printed line, for a /24 given on the command line and for the default range of Run.
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string default_cidr;
    std::string cidr;
    int64_t limit;
  };
  const Case cases[] = {
      {"lab", {"-virtual-ipv4-cidr", "10.20.30.40/24"}, "", "10.20.30.0/24", 254},
      {"branch", {}, "172.16.0.0/24", "172.16.0.0/24", 254},
      {"depot", {"--member-limit=12"}, "", "10.253.0.0/16", 12},
  };
  for (const Case& c : cases) {
    // run() reads default_cidr_ on each call, so it must be set before the run.
    default_cidr_ = c.default_cidr;
    std::vector<std::string> args = {"networks",          "create", "-name", c.name,
                                     "-join-secret-file", secret};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome got = run(args);
    // The record is read after the run to learn the generated ID and policy revision.
    Network n = stored(c.name);
    EXPECT_EQ(got, ok("created network name=" + c.name + " id=" + n.ID + " " +
                      settings(n, "filtered", "ipv4-only", 45, c.cidr, c.limit) + "\n"));
  }
}

TEST_F(NetworksTest, CreateValidatesBeforeAnyChange) {
  std::string good = dir_.Write("good", kSecret);
  // A 23-byte secret is refused as too short.
  std::string short_secret = dir_.Write("short", "23 bytes is not enough!");
  // 4097 bytes is over the join-secret file size limit.
  std::string big = dir_.Write("big", std::string(4097, 'x'));
  std::string link = dir_.Path("link");
  // A link to a valid secret file is still refused; the path is examined with lstat, as the
  // message for a missing file shows.
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::string limit_msg =
      "valid -member-limit is required: 1-255 and no larger than the selected CIDR capacity";
  struct Case {
    std::vector<std::string> flags;
    std::string want;
  };
  // In each case all flags other than the one under test are valid. A /24 cannot hold 255 members,
  // so the limit of 255 fails there. A blank -join-secret-file counts as missing.
  const Case cases[] = {
      {{"-join-secret-file", good}, "valid -name is required"},
      {{"-name", "bad name", "-join-secret-file", good}, "valid -name is required"},
      {{"-name", std::string(65, 'a'), "-join-secret-file", good}, "valid -name is required"},
      {{"-name", "n", "-virtual-ipv4-cidr", "192.168.0.0/16", "-join-secret-file", good},
       "valid -virtual-ipv4-cidr is required"},
      {{"-name", "n", "-virtual-ipv4-cidr", "10.0.0.0/8", "-join-secret-file", good},
       "valid -virtual-ipv4-cidr is required"},
      {{"-name", "n", "-member-limit", "300", "-join-secret-file", good}, limit_msg},
      {{"-name", "n", "-member-limit", "-1", "-join-secret-file", good}, limit_msg},
      {{"-name", "n", "-virtual-ipv4-cidr", "10.1.0.0/24", "-member-limit", "255",
        "-join-secret-file", good},
       limit_msg},
      {{"-name", "n"}, "-join-secret-file is required"},
      {{"-name", "n", "-join-secret-file", "  "}, "-join-secret-file is required"},
      {{"-name", "n", "-join-secret-file", dir_.Path("missing")},
       "lstat " + dir_.Path("missing") + ": no such file or directory"},
      {{"-name", "n", "-join-secret-file", short_secret}, "invalid network join secret"},
      {{"-name", "n", "-join-secret-file", big}, "join-secret file exceeds size limit"},
      {{"-name", "n", "-join-secret-file", link},
       "join-secret path must be a regular file, not a link or device"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"networks", "create"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(run(args), fails(c.want)) << ::testing::PrintToString(c.flags);
  }
  // No case reached CreateNetwork, so every check happens before the store is written.
  EXPECT_EQ(store_.Calls("CreateNetwork"), 0);
  EXPECT_TRUE(store_.inner().Networks(Context())->empty());
}

TEST_F(NetworksTest, CreateRefusesATakenName) {
  addNetwork("office");
  std::string secret = dir_.Write("secret", kSecret);
  // "OFFICE" normalises to the taken name office, so the clash is found whatever the case.
  EXPECT_EQ(run({"networks", "create", "-name", "OFFICE", "-join-secret-file", secret}),
            fails("network already exists"));
  // Only the original network remains.
  EXPECT_EQ(store_.inner().Networks(Context())->size(), 1u);
}

TEST_F(NetworksTest, RenameAndRotateSecret) {
  Network alpha = addNetwork("alpha");
  addNetwork("beta");
  // 61 seconds after T0 gives the printed 03:05:06.
  clock_.Advance(Duration::Seconds(61));
  // "ALPHA" resolves to alpha by name regardless of case, and " Gamma " is normalised to gamma.
  EXPECT_EQ(run({"networks", "rename", "-network", "ALPHA", "-name", " Gamma "}),
            ok("renamed network old_name=alpha name=gamma id=" + alpha.ID +
               " updated_at=2026-01-02T03:05:06Z\n"));
  // The key stays; the selector follows the name.
  Network gamma = stored("gamma");
  EXPECT_EQ(gamma.JoinProofPublicKey, alpha.JoinProofPublicKey);
  // The selector is derived from the new name and the unchanged key.
  EXPECT_EQ(gamma.JoinProofSelector,
            *control::NetworkJoinProofSelector("gamma", alpha.JoinProofPublicKey));

  std::string secret = dir_.Write("secret", kOtherSecret);
  clock_.Advance(Duration::Seconds(1));
  // Rotation finds the network by ID, and the line reports its current name gamma.
  EXPECT_EQ(run({"networks", "rotate-secret", "-network", alpha.ID, "-join-secret-file", secret}),
            ok("rotated network name=gamma id=" + alpha.ID + " updated_at=2026-01-02T03:05:07Z\n"));
  // The new key and selector are derived from the current name and the new secret together.
  auto derived = control::DeriveNetworkJoinProof("gamma", kOtherSecret);
  ASSERT_TRUE(derived.ok());
  EXPECT_EQ(stored("gamma").JoinProofPublicKey, derived->PublicKey);
  EXPECT_EQ(stored("gamma").JoinProofSelector, derived->Selector);
}

TEST_F(NetworksTest, RenameAndRotateErrors) {
  addNetwork("alpha");
  addNetwork("beta");
  std::string secret = dir_.Write("secret", kSecret);
  std::string bad_secret = dir_.Write("bad", "too short");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Every case fails before any write. "Beta" clashes with beta after lower-casing, and a
  // whitespace-only -network counts as missing.
  const Case cases[] = {
      {{"rename", "-name", "x"}, "valid -network is required"},
      {{"rename", "-network", " ", "-name", "x"}, "valid -network is required"},
      // The network is resolved before the new name is looked at.
      {{"rename", "-network", "nosuch", "-name", "bad name"}, "not found"},
      {{"rename", "-network", "alpha"}, "valid -name is required"},
      {{"rename", "-network", "alpha", "-name", "bad/name"}, "valid -name is required"},
      {{"rename", "-network", "alpha", "-name", "Beta"}, "network already exists"},
      {{"rotate-secret", "-network", "nosuch", "-join-secret-file", secret}, "not found"},
      {{"rotate-secret", "-network", "alpha"}, "-join-secret-file is required"},
      {{"rotate-secret", "-network", "alpha", "-join-secret-file", bad_secret},
       "invalid network join secret"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"networks"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run(args), fails(c.want)) << ::testing::PrintToString(c.args);
  }
  // No case reached the join-proof update.
  EXPECT_EQ(store_.Calls("UpdateNetworkJoinProof"), 0);
  // alpha keeps its creation time, so no rename or rotation took effect.
  EXPECT_EQ(stored("alpha").UpdatedAt, T0());
}

TEST_F(NetworksTest, PolicySettings) {
  Network alpha = addNetwork("alpha");
  // small has a /24, so the largest limit it accepts is 254.
  addNetwork("small", "10.7.7.0/24");
  enroll("a-dev", alpha);
  enroll("b-dev", alpha);
  struct Case {
    std::vector<std::string> args;
    std::string want;      // the changed setting as printed, or the error
    bool revision = true;  // the line carries the policy revision
  };
  const std::string limit_msg =
      "error valid -limit is required: 1-255 and no larger than the network CIDR capacity";
  // Cases run in order against the same alpha, so each success changes the record the next case
  // starts from. A missing option resets to the default (filtered, ipv4-only, 45, or 255 on
  // alpha), and 0 also selects the default TTL or limit; for small, 0 gives 254.
  const Case cases[] = {
      {{"broadcast", "-network", "alpha", "-mode", "ALL"}, "broadcast_mode=all"},
      {{"broadcast", "-network", "alpha"}, "broadcast_mode=filtered"},
      {{"broadcast", "-network", "alpha", "-mode", " all "}, "broadcast_mode=all"},
      {{"broadcast", "-network", "alpha", "-mode", "loud"},
       "error valid -mode is required: filtered or all"},
      {{"underlay", "-network", "alpha", "-mode", "Dual-Stack"}, "underlay_ip_mode=dual-stack"},
      {{"underlay", "-network", "alpha", "-mode", "ipv6-only"}, "underlay_ip_mode=ipv6-only"},
      {{"underlay", "-network", "alpha"}, "underlay_ip_mode=ipv4-only"},
      {{"underlay", "-network", "alpha", "-mode", "ipv5"},
       "error valid -mode is required: ipv4-only, dual-stack, or ipv6-only"},
      {{"endpoint-ttl", "-network", "alpha", "-seconds", "10"}, "endpoint_ttl_seconds=10"},
      {{"endpoint-ttl", "-network", "alpha", "-seconds", "600"}, "endpoint_ttl_seconds=600"},
      {{"endpoint-ttl", "-network", "alpha", "-seconds", "0"}, "endpoint_ttl_seconds=45"},
      {{"endpoint-ttl", "-network", "alpha", "-seconds", "120"}, "endpoint_ttl_seconds=120"},
      {{"endpoint-ttl", "-network", "alpha"}, "endpoint_ttl_seconds=45"},
      {{"endpoint-ttl", "-network", "alpha", "-seconds", "9"},
       "error valid -seconds is required: 10-600"},
      {{"endpoint-ttl", "-network", "alpha", "-seconds", "601"},
       "error valid -seconds is required: 10-600"},
      {{"endpoint-ttl", "-network", "alpha", "-seconds", "-45"},
       "error valid -seconds is required: 10-600"},
      // Below the two current members: accepted, it only stops new ones.
      {{"member-limit", "-network", "alpha", "-limit", "1"}, "member_limit=1", false},
      {{"member-limit", "-network", "alpha"}, "member_limit=255", false},
      {{"member-limit", "-network", "alpha", "-limit", "256"}, limit_msg},
      {{"member-limit", "-network", "alpha", "-limit", "-1"}, limit_msg},
      {{"member-limit", "-network", "small", "-limit", "255"}, limit_msg},
      {{"member-limit", "-network", "small", "-limit", "254"}, "member_limit=254", false},
      {{"member-limit", "-network", "small", "-limit", "0"}, "member_limit=254", false},
      {{"broadcast", "-network", "nosuch", "-mode", "loud"}, "error not found"},
      {{"member-limit", "-limit", "3"}, "error valid -network is required"},
  };
  for (const Case& c : cases) {
    // One more second per case makes each successful write show a new updated_at.
    clock_.Advance(Duration::Seconds(1));
    // c.args[2] is the -network value in most cases. In the last case it is "3", and stored()
    // turns that into an empty record.
    Network before = stored(c.args[2]);
    std::vector<std::string> args = {"networks"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome got = run(args);
    Network after = stored(c.args[2]);
    // Expected errors are written as "error <message>", and substr(6) strips that prefix. A
    // failure must leave the record unchanged.
    if (c.want.starts_with("error ")) {
      EXPECT_EQ(got, fails(c.want.substr(6))) << ::testing::PrintToString(c.args);
      EXPECT_EQ(after, before);
      continue;
    }
    std::string line = "updated network name=" + after.Name + " id=" + after.ID + " " + c.want;
    // member-limit output lines carry no policy_revision.
    if (c.revision) {
      line += " policy_revision=" + control::NetworkPolicyRevision(after);
    }
    line += " updated_at=" + formatTime(clock_.Now()) + "\n";
    EXPECT_EQ(got, ok(line)) << ::testing::PrintToString(c.args);
    // The stored update time comes from the same fake clock as the printed one.
    EXPECT_EQ(after.UpdatedAt, currentTime(clock_.AsClock()));
  }
  // A limit of 1 left both existing members in place.
  EXPECT_EQ(store_.inner().NetworkMembers(Context(), alpha.ID)->size(), 2u);
}

TEST_F(NetworksTest, DeleteNeedsConfirmationAndPrunesDevices) {
  Network alpha = addNetwork("alpha");
  Network beta = addNetwork("beta");
  auto only_alpha = enroll("only-alpha", alpha);
  auto both = enroll("both", alpha);
  enroll("both", beta);
  auto blocked = enroll("blocked", alpha);
  ASSERT_TRUE(store_.inner().BlockDevice(Context(), blocked.Device.ID, T0()).ok());

  // -yes is checked before the network is looked up, so even an unknown network is refused without
  // it.
  EXPECT_EQ(run({"networks", "delete", "-network", "nosuch"}),
            fails("refusing to delete network without -yes"));
  EXPECT_EQ(run({"networks", "delete", "-network", "alpha"}),
            fails("refusing to delete network without -yes"));
  EXPECT_EQ(run({"networks", "delete", "-network", "nosuch", "-yes"}), fails("not found"));
  // None of the refused attempts reached the store's delete.
  EXPECT_EQ(store_.Calls("DeleteNetwork"), 0);

  EXPECT_EQ(run({"networks", "delete", "-network", "alpha", "-yes"}),
            ok("deleted network name=alpha id=" + alpha.ID + "\n"));
  // only-alpha belonged only to alpha and was removed with it.
  auto gone = store_.inner().DeviceByID(Context(), only_alpha.Device.ID);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(errors::Is(gone.error(), control::ErrNotFound));
  // both keeps its beta membership and survives.
  EXPECT_TRUE(store_.inner().DeviceByID(Context(), both.Device.ID).ok());
  // The blocked device survives, although its only network was deleted.
  EXPECT_TRUE(store_.inner().DeviceByID(Context(), blocked.Device.ID).ok());
  // Only beta remains, so it is the first listed line.
  EXPECT_EQ(run({"networks", "list"}).out.substr(0, 18), "network name=beta ");
}

TEST_F(NetworksTest, ResolveNetworkByNameThenIdentifier) {
  Network alpha = addNetwork("alpha");
  // A network whose name is another network's identifier (lower-cased, as names are).
  std::string shadow_name = strings::ToLowerASCII(alpha.ID);
  // shadow is a network whose name equals alpha's identifier in lower case.
  Network shadow = addNetwork(shadow_name);
  Network beta = addNetwork("beta");
  struct Case {
    std::string text;
    std::string want;  // network name, or "error ..."
  };
  // Names are tried first, after trimming spaces, tabs and newlines and lower-casing. An
  // identifier is tried only when no name matches, so alpha.ID finds shadow rather than alpha.
  // Text that is not a valid name, such as "bad name", reports not found rather than a name error.
  const Case cases[] = {
      {"alpha", "alpha"},
      {"  ALPHA\t", "alpha"},
      {beta.ID, "beta"},
      {" " + beta.ID + "\n", "beta"},
      {alpha.ID, shadow_name},
      {"", "error valid -network is required"},
      {" \t ", "error valid -network is required"},
      {"nosuch", "error not found"},
      {"bad name", "error not found"},
      {idFor("no network has this id"), "error not found"},
  };
  for (const Case& c : cases) {
    auto got = resolveNetwork(Context(), store_, c.text);
    std::string text = got.ok() ? got->Name : "error " + got.error().message();
    EXPECT_EQ(text, c.want) << c.text;
  }
  // addNetwork stores the name as given, and shadow's name was already lower-case.
  EXPECT_EQ(shadow.Name, shadow_name);

  // A lookup failure other than not-found is not retried by identifier.
  store_.FailOn("NetworkByName", NewError("database is locked"));
  int by_id = store_.Calls("NetworkByID");
  auto got = resolveNetwork(Context(), store_, beta.ID);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "database is locked");
  // No NetworkByID call happened, so the error came straight from the name lookup.
  EXPECT_EQ(store_.Calls("NetworkByID"), by_id);
}

}  // namespace
}  // namespace corvanlink::admincli
