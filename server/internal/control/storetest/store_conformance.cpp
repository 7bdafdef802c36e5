/*
 * Runs one conformance suite, parameterised over StoreBackend, against every store implementation.
 * SetUp opens a fresh store from the backend's open function. Helpers build networks, devices and
 * memberships from deterministic keys and from fixed times counted from T0. Each TEST_P drives the
 * store API and checks returned records, error kinds under errors::Is, sort orders and cascades.
 * Fails checks a single result and RunChecks checks an ordered table of calls. A few tests read
 * store().Traits() to skip or relax expectations per backend, and the last test hammers one store
 * from several threads before checking its invariants.
 */
#include "server/internal/control/storetest/store_conformance.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "platform/crypto.h"
#include "platform/strings.h"
#include "server/internal/control/errors.h"
#include "server/internal/control/network_join_proof.h"
#include "server/internal/control/network_policy.h"
#include "server/internal/control/virtual_ipv4.h"
#include "server/internal/identity/identity.h"

namespace corvanlink::control::storetest {

// Gives gtest the backend's name as the parameter suffix of each test name, so backend names must
// be non-empty, unique and made only of letters, digits and underscores.
std::string BackendName(const testing::TestParamInfo<StoreBackend>& info) {
  return info.param.name;
}

// Lets gtest print a backend parameter in failure messages by its name rather than as raw bytes.
void PrintTo(const StoreBackend& backend, std::ostream* os) { *os << backend.name; }

// Every test starts from a store freshly opened by its backend, so no state carries over between
// tests. A fatal failure here stops gtest from running the test body.
void StoreConformanceTest::SetUp() {
  // The backend's open function is called once per test.
  store_ = GetParam().open();
  ASSERT_NE(store_, nullptr);
}

// Fixed reference instant. Every stored time in the suite is T0 or an offset from it, so expected
// values can be written as exact instants.
Time StoreConformanceTest::T0() { return Time::Date(2026, 3, 1, 12, 0, 0, 0); }

// For example, At(30) is T0 plus 30 seconds; negative seconds give times before T0.
Time StoreConformanceTest::At(int64_t seconds) { return T0().Add(Duration::Seconds(seconds)); }

// Derives a 32-byte key from the SHA-256 of a prefixed seed. The same seed always yields the same
// key, and so the same device ID through DeriveDeviceID.
std::vector<uint8_t> StoreConformanceTest::Key(std::string_view seed) {
  crypto::Digest d = crypto::Sha256Sum(crypto::AsBytes("test key " + std::string(seed)));
  return std::vector<uint8_t>(d.begin(), d.end());
}

// Builds an unsaved network. Each call draws a new ID, so two specs with one name still differ by
// ID. The join key comes from the name, and the selector is computed from that name and key. If ID
// or selector creation fails, the field is left empty so the store's own checks decide.
Network StoreConformanceTest::NetworkSpec(std::string_view name, std::string_view cidr,
                                          int64_t limit) {
  Network n;
  auto id = NewNetworkID();
  EXPECT_TRUE(id);
  // A failed ID draw has already recorded a non-fatal failure above; the empty ID keeps the test
  // running.
  n.ID = id ? *id : "";
  n.Name = std::string(name);
  n.JoinProofPublicKey = Key("join " + std::string(name));
  auto selector = NetworkJoinProofSelector(name, n.JoinProofPublicKey);
  n.JoinProofSelector = selector ? *selector : "";
  n.VirtualIPv4CIDR = std::string(cidr);
  n.MemberLimit = limit;
  n.CreatedAt = T0();
  n.UpdatedAt = T0();
  return n;
}

// Stores a spec and returns what the store kept, which may be normalised. On refusal it records a
// non-fatal failure and returns an empty Network so later steps still run.
Network StoreConformanceTest::MakeNetwork(std::string_view name, std::string_view cidr,
                                          int64_t limit) {
  auto n = store().CreateNetwork(ctx_, NetworkSpec(name, cidr, limit));
  EXPECT_TRUE(n) << name << ": " << n.error().message();
  return n ? *n : Network{};
}

// With an empty seed the key comes from the name, so two devices given one name need distinct
// seeds to get distinct keys and IDs, as the sort test does with "a1" and "a2".
Device StoreConformanceTest::DeviceSpec(std::string_view name, std::string_view seed) {
  Device d;
  d.Name = std::string(name);
  d.PublicKey = Key(seed.empty() ? "device " + std::string(name) : std::string(seed));
  // The ID is always the one DeriveDeviceID gives for the key, which is why other tests can
  // predict a device's ID from its seed.
  d.ID = *identity::DeriveDeviceID(d.PublicKey);
  d.CreatedAt = T0();
  d.LastSeenAt = T0();
  return d;
}

// An active membership draft with no DeviceID and no role; the enrolment tests show the store
// filling both from the device and its defaults.
NetworkMembership StoreConformanceTest::MembershipSpec(const Network& network, bool auto_connect,
                                                       Time at) {
  NetworkMembership m;
  m.NetworkID = network.ID;
  m.State = std::string(kMembershipStateActive);
  m.AutoConnect = auto_connect;
  m.JoinedAt = at;
  m.LastSeenAt = at;
  return m;
}

// Enrols a copy of the device whose LastSeenAt is set to the join time, so the caller's Device
// stays untouched. It returns the stored enrolment, or an empty one after recording a failure.
Enrollment StoreConformanceTest::Join(const Device& device, const Network& network,
                                      bool auto_connect, Time at) {
  Device d = device;
  d.LastSeenAt = at;
  auto e = store().EnrollNetworkDevice(ctx_, d, MembershipSpec(network, auto_connect, at));
  EXPECT_TRUE(e) << device.Name << " into " << network.Name << ": " << e.error().message();
  return e ? *e : Enrollment{};
}

// Reads a membership through the members listing instead of NetworkMembership, because the listing
// still shows memberships of blocked devices while NetworkMembership on a blocked device is
// forbidden. Returns nullopt when the network is gone or the device is not listed.
std::optional<NetworkMembership> StoreConformanceTest::StoredMembership(
    const Network& network, std::string_view device_id) {
  auto members = store().NetworkMembers(ctx_, network.ID);
  if (!members) {
    return std::nullopt;
  }
  for (const auto& p : *members) {
    if (p.Device.ID == device_id) {
      return p.Membership;
    }
  }
  return std::nullopt;
}

namespace {

// Reduces any result type to an optional error, so calls with different result types fit into one
// Check table.
template <typename R>
std::optional<Error> ErrOf(const R& r) {
  if (r.ok()) {
    return std::nullopt;
  }
  return r.error();
}

// Passes only if the call failed and its error matches want under errors::Is; both failure
// messages name the error that was wanted.
template <typename R>
testing::AssertionResult Fails(const R& r, const Error& want) {
  if (r.ok()) {
    return testing::AssertionFailure() << "succeeded; want \"" << want.message() << "\"";
  }
  if (!errors::Is(r.error(), want)) {
    return testing::AssertionFailure()
           << "got \"" << r.error().message() << "\"; want \"" << want.message() << "\"";
  }
  return testing::AssertionSuccess();
}

// One call and the error it must give (nullptr: success).
struct Check {
  // Label printed with any failure, so a failing row in a table can be found.
  std::string name;
  // The call is deferred, so it runs only when RunChecks reaches its row and sees every earlier
  // row's effects.
  std::function<std::optional<Error>()> call;
  // Points at a global error sentinel; nullptr means the call must succeed.
  const Error* want;
};

// Runs rows in the given order and reports every mismatch without stopping. State changed by one
// row is therefore visible to the next.
void RunChecks(const std::vector<Check>& checks) {
  for (const auto& c : checks) {
    std::optional<Error> err = c.call();
    if (c.want == nullptr) {
      // gtest evaluates the streamed message only when the expectation fails, that is, only when
      // an error is present.
      EXPECT_FALSE(err.has_value()) << c.name << ": " << err->message();
    } else if (!err.has_value()) {
      ADD_FAILURE() << c.name << ": succeeded; want \"" << c.want->message() << "\"";
    } else {
      EXPECT_TRUE(errors::Is(*err, *c.want))
          << c.name << ": got \"" << err->message() << "\"; want \"" << c.want->message() << "\"";
    }
  }
}

// Keeps the listing's order, so comparing the result checks the store's sort order as well as its
// contents.
std::vector<std::string> IDs(const std::vector<NetworkPeer>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) {
    out.push_back(p.Device.ID);
  }
  return out;
}

// Names in listing order; devices may share a name, so an ID check is still needed where ties
// matter.
std::vector<std::string> Names(const std::vector<NetworkPeer>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) {
    out.push_back(p.Device.Name);
  }
  return out;
}

// Field order is address, source, then the time the endpoint was last updated.
Endpoint EP(std::string addr, std::string_view source, Time at) {
  return Endpoint{std::move(addr), std::string(source), at};
}

}  // namespace

// --- devices ---

TEST_P(StoreConformanceTest, EmptyStoreListsNothing) {
  // On an empty store, listings succeed with nothing in them, while lookups of a single record
  // fail with ErrNotFound.
  auto devices = store().Devices(ctx_);
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
  auto networks = store().Networks(ctx_);
  ASSERT_TRUE(networks);
  EXPECT_TRUE(networks->empty());
  EXPECT_TRUE(Fails(store().DeviceByID(ctx_, "nobody"), ErrNotFound));
  EXPECT_TRUE(Fails(store().NetworkByID(ctx_, "nothing"), ErrNotFound));
  EXPECT_TRUE(Fails(store().DeviceByPublicKey(ctx_, Key("nobody")), ErrNotFound));
}

TEST_P(StoreConformanceTest, CreateDeviceAndFindItByKey) {
  Device d = DeviceSpec("laptop");
  d.BlockedAt = T0();  // a device without memberships stays only while blocked
  // Without BlockedAt this memberless device would not be kept, as the comment above says.
  auto created = store().CreateDevice(ctx_, d);
  ASSERT_TRUE(created) << created.error().message();
  // Creation returns the record exactly as given, and both the ID lookup and the key lookup return
  // the same record.
  EXPECT_EQ(*created, d);
  auto by_id = store().DeviceByID(ctx_, d.ID);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(*by_id, d);
  auto by_key = store().DeviceByPublicKey(ctx_, d.PublicKey);
  ASSERT_TRUE(by_key);
  EXPECT_EQ(*by_key, d);
  // Neither the identifier nor the key may be taken twice.
  EXPECT_FALSE(store().CreateDevice(ctx_, d));
  auto devices = store().Devices(ctx_);
  ASSERT_TRUE(devices);
  // The refused duplicate left exactly one device behind.
  EXPECT_EQ(devices->size(), 1u);
}

TEST_P(StoreConformanceTest, DevicesSortByNameThenIDBytewise) {
  Network net = MakeNetwork("home");
  // "Z" < "a" < "b" < "é" byte-wise; two devices share the name "a".
  std::vector<Device> devices = {DeviceSpec("b"), DeviceSpec("é"), DeviceSpec("a", "a1"),
                                 DeviceSpec("Z"), DeviceSpec("a", "a2")};
  for (const auto& d : devices) {
    Join(d, net);
  }
  // The two devices named "a" tie on name, so their order falls to a byte-wise comparison of their
  // IDs.
  std::string a_first = std::min(devices[2].ID, devices[4].ID);
  std::string a_second = std::max(devices[2].ID, devices[4].ID);
  auto listed = store().Devices(ctx_);
  ASSERT_TRUE(listed);
  std::vector<std::string> got;
  for (const auto& d : *listed) {
    got.push_back(d.Name + "/" + d.ID);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Z/" + devices[3].ID, "a/" + a_first, "a/" + a_second,
                                           "b/" + devices[0].ID, "é/" + devices[1].ID}));

  // The members listing uses the same order, so index 1 must be the "a" device with the smaller
  // ID.
  auto members = store().NetworkMembers(ctx_, net.ID);
  ASSERT_TRUE(members);
  EXPECT_EQ(Names(*members), (std::vector<std::string>{"Z", "a", "a", "b", "é"}));
  EXPECT_EQ((*members)[1].Device.ID, a_first);
}

TEST_P(StoreConformanceTest, RenameDevice) {
  Network net = MakeNetwork("home");
  Device d = Join(DeviceSpec("old"), net).Device;
  // The store takes the name as given; callers validate it.
  auto renamed = store().RenameDevice(ctx_, d.ID, "  new name ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Name, "  new name ");
  EXPECT_EQ(store().DeviceByID(ctx_, d.ID)->Name, "  new name ");
  // A blocked device can still be renamed, unlike UpdateDeviceSeen, which refuses it below.
  ASSERT_TRUE(store().BlockDevice(ctx_, d.ID, At(1)));
  renamed = store().RenameDevice(ctx_, d.ID, "blocked");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Name, "blocked");
  EXPECT_TRUE(Fails(store().RenameDevice(ctx_, "unknown", "x"), ErrNotFound));
}

TEST_P(StoreConformanceTest, UpdateDeviceSeenStoresUTC) {
  Network net = MakeNetwork("home");
  Device d = Join(DeviceSpec("dev"), net).Device;
  // At(30) shown at a +2h offset: the store must keep the same instant but in UTC, with offset 0.
  Time seen = At(30).In(2 * 3600);
  ASSERT_TRUE(store().UpdateDeviceSeen(ctx_, d.ID, seen));
  auto got = store().DeviceByID(ctx_, d.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->LastSeenAt, At(30));
  EXPECT_EQ(got->LastSeenAt.OffsetSeconds(), 0);
  EXPECT_TRUE(Fails(store().UpdateDeviceSeen(ctx_, "unknown", seen), ErrNotFound));
  // Once blocked, seen updates are forbidden and the earlier stored time stays as it was.
  ASSERT_TRUE(store().BlockDevice(ctx_, d.ID, At(40)));
  EXPECT_TRUE(Fails(store().UpdateDeviceSeen(ctx_, d.ID, At(50)), ErrForbidden));
  EXPECT_EQ(store().DeviceByID(ctx_, d.ID)->LastSeenAt, At(30));
}

// --- blocking ---

TEST_P(StoreConformanceTest, BlockDeviceCascades) {
  // d joins two networks with different AutoConnect values and join times, so each membership's
  // cascade can be checked against its own prior state.
  Network home = MakeNetwork("home");
  Network work = MakeNetwork("work");
  Device d = DeviceSpec("dev");
  NetworkMembership home_m = Join(d, home, true, At(1)).Membership;
  NetworkMembership work_m = Join(d, work, false, At(2)).Membership;
  Device other = Join(DeviceSpec("other"), home).Device;
  ASSERT_TRUE(store().ReplaceEndpoints(ctx_, d.ID, {EP("192.0.2.1:4000", "reported", At(3))}));
  // The other device also reports an endpoint, to show that blocking removes only the blocked
  // device's endpoints.
  ASSERT_TRUE(store().ReplaceEndpoints(ctx_, other.ID, {EP("192.0.2.2:4000", "reported", At(3))}));

  // At(10) given at a -5h offset; BlockedAt must come back as the same instant in UTC.
  ASSERT_TRUE(store().BlockDevice(ctx_, d.ID, At(10).In(-5 * 3600)));
  auto blocked = store().DeviceByID(ctx_, d.ID);
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(blocked->Blocked());
  EXPECT_EQ(*blocked->BlockedAt, At(10));
  EXPECT_EQ(blocked->BlockedAt->OffsetSeconds(), 0);

  // After the block, each membership equals its pre-block record except that State is blocked and
  // AutoConnect is false. VirtualIP and JoinedAt survive.
  for (const auto& [net, before] : {std::pair{home, home_m}, std::pair{work, work_m}}) {
    auto m = StoredMembership(net, d.ID);
    ASSERT_TRUE(m) << net.Name;
    NetworkMembership want = before;
    want.State = std::string(kMembershipStateBlocked);
    want.AutoConnect = false;
    EXPECT_EQ(*m, want) << net.Name;
  }
  // The other member keeps its endpoints; the blocked device's are gone.
  auto members = store().NetworkMembers(ctx_, home.ID);
  ASSERT_TRUE(members);
  for (const auto& p : *members) {
    // An empty endpoint list must mark exactly the blocked device and no other member.
    EXPECT_EQ(p.Endpoints.empty(), p.Device.ID == d.ID) << p.Device.Name;
  }

  // Blocking again moves the time.
  ASSERT_TRUE(store().BlockDevice(ctx_, d.ID, At(20)));
  EXPECT_EQ(*store().DeviceByID(ctx_, d.ID)->BlockedAt, At(20));
  EXPECT_TRUE(Fails(store().BlockDevice(ctx_, "unknown", At(20)), ErrNotFound));

  // Everything a blocked device could ask for is forbidden.
  NetworkMembership again = MembershipSpec(home);
  again.DeviceID = d.ID;
  // Every read or write a blocked device might make about itself is refused with ErrForbidden;
  // only the plain device lookup still works.
  RunChecks({
      {"UpdateDeviceSeen", [&] { return ErrOf(store().UpdateDeviceSeen(ctx_, d.ID, At(30))); },
       &ErrForbidden},
      {"ReplaceEndpoints", [&] { return ErrOf(store().ReplaceEndpoints(ctx_, d.ID, {})); },
       &ErrForbidden},
      {"Endpoints", [&] { return ErrOf(store().Endpoints(ctx_, d.ID)); }, &ErrForbidden},
      {"UpsertNetworkMembership",
       [&] { return ErrOf(store().UpsertNetworkMembership(ctx_, again)); }, &ErrForbidden},
      {"NetworkMembership", [&] { return ErrOf(store().NetworkMembership(ctx_, home.ID, d.ID)); },
       &ErrForbidden},
      {"NetworkMembershipsByDevice",
       [&] { return ErrOf(store().NetworkMembershipsByDevice(ctx_, d.ID)); }, &ErrForbidden},
      {"NetworkPeers", [&] { return ErrOf(store().NetworkPeers(ctx_, d.ID, home.ID)); },
       &ErrForbidden},
      {"EnrollNetworkDevice",
       [&] { return ErrOf(store().EnrollNetworkDevice(ctx_, d, MembershipSpec(home))); },
       &ErrForbidden},
      {"DeviceByID", [&] { return ErrOf(store().DeviceByID(ctx_, d.ID)); }, nullptr},
  });
}

TEST_P(StoreConformanceTest, UnblockLeavesMembershipsBlockedUntilRejoin) {
  Network home = MakeNetwork("home");
  Device d = DeviceSpec("dev");
  NetworkMembership first = Join(d, home).Membership;
  Device peer = Join(DeviceSpec("peer"), home).Device;
  // Blocking then unblocking leaves the device unblocked, but its memberships stay blocked with
  // AutoConnect off.
  ASSERT_TRUE(store().BlockDevice(ctx_, d.ID, At(1)));
  ASSERT_TRUE(store().UnblockDevice(ctx_, d.ID));

  auto got = store().DeviceByID(ctx_, d.ID);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Blocked());
  auto m = store().NetworkMembership(ctx_, home.ID, d.ID);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->State, kMembershipStateBlocked);
  EXPECT_FALSE(m->AutoConnect);
  // While its membership is blocked the device may not list peers, even though the device itself
  // is no longer blocked.
  EXPECT_TRUE(Fails(store().NetworkPeers(ctx_, d.ID, home.ID), ErrForbidden));
  // Nor does the peer see it.
  auto peers = store().NetworkPeers(ctx_, peer.ID, home.ID);
  ASSERT_TRUE(peers);
  EXPECT_TRUE(peers->empty());
  // Endpoints are readable again after unblocking but stay empty, because blocking removed them.
  auto endpoints = store().Endpoints(ctx_, d.ID);
  ASSERT_TRUE(endpoints);
  EXPECT_TRUE(endpoints->empty());

  // Enrolling again turns the blocked membership active and keeps the address it had before the
  // block.
  Enrollment rejoined = Join(d, home, true, At(5));
  EXPECT_EQ(rejoined.Membership.State, kMembershipStateActive);
  EXPECT_EQ(rejoined.Membership.VirtualIP, first.VirtualIP);
  peers = store().NetworkPeers(ctx_, d.ID, home.ID);
  ASSERT_TRUE(peers);
  // After the rejoin, the peer is visible to d again.
  EXPECT_EQ(IDs(*peers), std::vector<std::string>{peer.ID});

  // Unblocking a device that is not blocked changes nothing for a member.
  ASSERT_TRUE(store().UnblockDevice(ctx_, d.ID));
  EXPECT_TRUE(store().DeviceByID(ctx_, d.ID));
  EXPECT_TRUE(Fails(store().UnblockDevice(ctx_, "unknown"), ErrNotFound));
}

TEST_P(StoreConformanceTest, UnblockingADeviceWithoutMembershipsDeletesIt) {
  Network home = MakeNetwork("home");
  Device d = Join(DeviceSpec("dev"), home).Device;
  // The block comes first, so deleting the device's only network leaves a blocked device with no
  // memberships.
  ASSERT_TRUE(store().BlockDevice(ctx_, d.ID, At(1)));
  ASSERT_TRUE(store().DeleteNetwork(ctx_, home.ID));
  // Blocked, it outlives its last network...
  auto kept = store().DeviceByID(ctx_, d.ID);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->Blocked());
  // ...until it is unblocked.
  ASSERT_TRUE(store().UnblockDevice(ctx_, d.ID));
  // Unblocking a device with no memberships deletes it, and its key lookup fails as well.
  EXPECT_TRUE(Fails(store().DeviceByID(ctx_, d.ID), ErrNotFound));
  EXPECT_TRUE(Fails(store().DeviceByPublicKey(ctx_, d.PublicKey), ErrNotFound));
  // Its key is free for a new enrolment.
  Network work = MakeNetwork("work");
  // The same key derives the same ID, so the enrolment re-creates the device under its old
  // identifier.
  EXPECT_EQ(Join(d, work).Device.ID, d.ID);
}

// --- endpoints ---

TEST_P(StoreConformanceTest, ReplaceEndpoints) {
  Network home = MakeNetwork("home");
  Device d = Join(DeviceSpec("dev"), home).Device;
  // A new member starts with no endpoints.
  auto empty = store().Endpoints(ctx_, d.ID);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  std::vector<Endpoint> list = {EP("192.0.2.1:1", "observed", At(1)),
                                EP("[2001:db8::1]:2", "reported", At(2))};
  ASSERT_TRUE(store().ReplaceEndpoints(ctx_, d.ID, list));
  auto got = store().Endpoints(ctx_, d.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, list);

  std::vector<Endpoint> next = {EP("198.51.100.7:9", "reported", At(3))};
  // Each call replaces the whole list; nothing from the previous list is merged in.
  ASSERT_TRUE(store().ReplaceEndpoints(ctx_, d.ID, next));
  EXPECT_EQ(*store().Endpoints(ctx_, d.ID), next);

  // An empty list clears all endpoints.
  ASSERT_TRUE(store().ReplaceEndpoints(ctx_, d.ID, {}));
  EXPECT_TRUE(store().Endpoints(ctx_, d.ID)->empty());

  // Both calls on an unknown device fail with ErrNotFound, not with an empty list.
  EXPECT_TRUE(Fails(store().ReplaceEndpoints(ctx_, "unknown", next), ErrNotFound));
  EXPECT_TRUE(Fails(store().Endpoints(ctx_, "unknown"), ErrNotFound));
}

TEST_P(StoreConformanceTest, EndpointsKeepGivenOrderAndDuplicates) {
  // Backends that sort endpoints cannot keep caller order, so this test only applies to the rest.
  if (store().Traits().SortsEndpoints) {
    GTEST_SKIP() << "this backend returns endpoints sorted";
  }
  Network home = MakeNetwork("home");
  Device d = Join(DeviceSpec("dev"), home).Device;
  Device peer = Join(DeviceSpec("peer"), home).Device;
  // The first and third entries repeat an address and source with different times; both must be
  // kept, in the order given.
  std::vector<Endpoint> list = {EP("203.0.113.9:7", "reported", At(1)),
                                EP("192.0.2.1:1", "observed", At(2)),
                                EP("203.0.113.9:7", "reported", At(3))};
  ASSERT_TRUE(store().ReplaceEndpoints(ctx_, d.ID, list));
  EXPECT_EQ(*store().Endpoints(ctx_, d.ID), list);
  // The peer view and the members view must carry the same list. Index 0 in the members listing is
  // "dev", because it sorts before "peer".
  auto peers = store().NetworkPeers(ctx_, peer.ID, home.ID);
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].Endpoints, list);
  auto members = store().NetworkMembers(ctx_, home.ID);
  ASSERT_TRUE(members);
  EXPECT_EQ((*members)[0].Endpoints, list);
}

// --- networks ---

TEST_P(StoreConformanceTest, CreateNetworkNormalisesAndIndexes) {
  // A padded, mixed-case name together with a padded selector and broadcast mode checks that the
  // store trims and lowercases before storing.
  Network draft = NetworkSpec("  Office-Net ");
  draft.JoinProofSelector = " " + draft.JoinProofSelector + "\n";
  draft.BroadcastMode = " ALL ";
  auto created = store().CreateNetwork(ctx_, draft);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->ID, draft.ID);
  EXPECT_EQ(created->Name, "office-net");
  // The stored selector is the one computed for the normalised name and the unchanged key.
  EXPECT_EQ(created->JoinProofSelector,
            *NetworkJoinProofSelector("office-net", draft.JoinProofPublicKey));
  EXPECT_EQ(created->JoinProofPublicKey, draft.JoinProofPublicKey);
  EXPECT_EQ(created->BroadcastMode, "all");
  // Fields the spec left unset take the store's defaults: this underlay mode, a 45-second TTL,
  // this range and a limit of 255.
  EXPECT_EQ(created->UnderlayIPMode, "ipv4-only");
  EXPECT_EQ(created->EndpointTTLSeconds, 45);
  EXPECT_EQ(created->VirtualIPv4CIDR, "10.253.0.0/16");
  EXPECT_EQ(created->MemberLimit, 255);
  EXPECT_EQ(created->CreatedAt, T0());
  EXPECT_EQ(created->UpdatedAt, T0());

  auto by_id = store().NetworkByID(ctx_, draft.ID);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(*by_id, *created);
  // Name lookups normalise the query the same way, so tab padding and mixed case still find the
  // network.
  auto by_name = store().NetworkByName(ctx_, "\tOFFICE-net  ");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(*by_name, *created);
  auto by_selector = store().NetworkByJoinProofSelector(ctx_, "  " + created->JoinProofSelector);
  ASSERT_TRUE(by_selector);
  EXPECT_EQ(*by_selector, *created);

  // A range written with host bits set is stored as its network address. Here the default limit
  // comes out as 254, the usable hosts of a /24 (256 minus the network and broadcast addresses),
  // against 255 for the default /16.
  Network small = MakeNetwork("small", "172.16.5.9/24");
  EXPECT_EQ(small.VirtualIPv4CIDR, "172.16.5.0/24");
  EXPECT_EQ(small.MemberLimit, 254);

  // An invalid name is not a validation error on lookup; it simply matches nothing.
  RunChecks({
      {"unknown name", [&] { return ErrOf(store().NetworkByName(ctx_, "other")); }, &ErrNotFound},
      {"invalid name", [&] { return ErrOf(store().NetworkByName(ctx_, "no good")); }, &ErrNotFound},
      {"unknown selector",
       [&] { return ErrOf(store().NetworkByJoinProofSelector(ctx_, "nothing")); }, &ErrNotFound},
      {"unknown id", [&] { return ErrOf(store().NetworkByID(ctx_, "nothing")); }, &ErrNotFound},
      // Identifiers are compared exactly, never trimmed.
      {"id with blank", [&] { return ErrOf(store().NetworkByID(ctx_, " " + draft.ID)); },
       &ErrNotFound},
  });
}

TEST_P(StoreConformanceTest, CreateNetworkChecksInOrder) {
  Network existing = MakeNetwork("existing");
  // Each row gets a fresh valid spec with a new ID and applies one mutation, so the only faults
  // are the ones the row plants.
  auto draft = [&](auto mutate) {
    return [this, mutate] {
      Network n = NetworkSpec("fresh");
      mutate(n);
      return ErrOf(store().CreateNetwork(ctx_, n));
    };
  };
  // Each row plants two faults, and the expected error shows which check runs first: taken ID,
  // then name validity, then name taken (compared after trimming and lowercasing), then join
  // proof, then the policy fields.
  RunChecks({
      {"taken ID before a bad name", draft([&](Network& n) {
         n.ID = existing.ID;
         // An invalid name is refused with ErrNotFound here, as it is on lookup.
         n.Name = "no good";
       }),
       &ErrNetworkAlreadyExists},
      {"bad name before a bad selector", draft([](Network& n) {
         n.Name = "no good";
         // A one-character selector would fail the proof check, but the name check comes first.
         n.JoinProofSelector = "x";
       }),
       &ErrNotFound},
      {"taken name in other case before a bad selector", draft([](Network& n) {
         n.Name = " EXISTING ";
         n.JoinProofSelector = "x";
       }),
       &ErrNetworkAlreadyExists},
      {"selector of another name",
       draft([&](Network& n) { n.JoinProofSelector = existing.JoinProofSelector; }),
       &ErrInvalidNetworkJoinProof},
      {"short join key", draft([](Network& n) { n.JoinProofPublicKey.pop_back(); }),
       &ErrInvalidNetworkJoinProof},
      {"bad proof before a bad policy", draft([](Network& n) {
         // Appending a character makes the selector no longer match its name and key, and that is
         // reported before the out-of-range TTL of 5.
         n.JoinProofSelector += "A";
         n.EndpointTTLSeconds = 5;
       }),
       &ErrInvalidNetworkJoinProof},
      {"broadcast mode", draft([](Network& n) { n.BroadcastMode = "some"; }),
       &ErrInvalidBroadcastMode},
      {"underlay mode", draft([](Network& n) { n.UnderlayIPMode = "ipv5"; }),
       &ErrInvalidUnderlayIPMode},
      {"endpoint TTL", draft([](Network& n) { n.EndpointTTLSeconds = 601; }),
       &ErrInvalidEndpointTTL},
      {"range", draft([](Network& n) { n.VirtualIPv4CIDR = "192.168.0.0/24"; }),
       &ErrInvalidVirtualIPv4CIDR},
      {"member limit", draft([](Network& n) {
         // In a /24 only 254 hosts are usable, so a limit of 255 cannot be met.
         n.VirtualIPv4CIDR = "10.1.1.0/24";
         n.MemberLimit = 255;
       }),
       &ErrInvalidNetworkMemberLimit},
  });
  auto networks = store().Networks(ctx_);
  ASSERT_TRUE(networks);
  EXPECT_EQ(networks->size(), 1u);  // nothing refused was stored
  // The spec name "fresh" was never stored by any row.
  EXPECT_TRUE(Fails(store().NetworkByName(ctx_, "fresh"), ErrNotFound));
}

TEST_P(StoreConformanceTest, NetworksSortByName) {
  // Byte-wise order: '.' sorts before 'b', so "a.c" precedes "ab", and the UTF-8 lead byte of "é"
  // sorts after every ASCII byte.
  for (std::string_view name : {"b", "a.c", "a", "é", "ab"}) {
    MakeNetwork(name);
  }
  auto networks = store().Networks(ctx_);
  ASSERT_TRUE(networks);
  std::vector<std::string> names;
  for (const auto& n : *networks) {
    names.push_back(n.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a.c", "ab", "b", "é"}));
}

TEST_P(StoreConformanceTest, RenameNetwork) {
  Network net = MakeNetwork("office");
  Network other = MakeNetwork("other");
  // Rows run in order against the same network, and all of them fail, so none changes it.
  RunChecks({
      {"unknown network", [&] { return ErrOf(store().RenameNetwork(ctx_, "x", "new", At(1))); },
       &ErrNotFound},
      {"invalid name", [&] { return ErrOf(store().RenameNetwork(ctx_, net.ID, "a b", At(1))); },
       &ErrNotFound},
      {"name of another network",
       [&] { return ErrOf(store().RenameNetwork(ctx_, net.ID, " Other", At(1))); },
       &ErrNetworkAlreadyExists},
  });

  // The same name in other letters and spacing: nothing changes, not even UpdatedAt.
  auto same = store().RenameNetwork(ctx_, net.ID, "  OFFICE ", At(2));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, net);
  EXPECT_EQ(store().NetworkByID(ctx_, net.ID)->UpdatedAt, T0());

  // A real rename at a +1h offset: UpdatedAt is stored in UTC and the selector is recomputed from
  // the new name with the unchanged key.
  auto renamed = store().RenameNetwork(ctx_, net.ID, " HQ ", At(3).In(3600));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Name, "hq");
  EXPECT_EQ(renamed->JoinProofSelector, *NetworkJoinProofSelector("hq", net.JoinProofPublicKey));
  EXPECT_EQ(renamed->JoinProofPublicKey, net.JoinProofPublicKey);
  EXPECT_EQ(renamed->UpdatedAt, At(3));
  EXPECT_EQ(renamed->UpdatedAt.OffsetSeconds(), 0);
  EXPECT_EQ(renamed->CreatedAt, net.CreatedAt);
  EXPECT_EQ(*store().NetworkByID(ctx_, net.ID), *renamed);
  EXPECT_EQ(*store().NetworkByName(ctx_, "hq"), *renamed);
  EXPECT_EQ(*store().NetworkByJoinProofSelector(ctx_, renamed->JoinProofSelector), *renamed);
  // The old name and the old selector both stop resolving once the rename is stored.
  EXPECT_TRUE(Fails(store().NetworkByName(ctx_, "office"), ErrNotFound));
  EXPECT_TRUE(Fails(store().NetworkByJoinProofSelector(ctx_, net.JoinProofSelector), ErrNotFound));
  // The old name is free again.
  EXPECT_EQ(MakeNetwork("office").Name, "office");
  EXPECT_EQ(*store().NetworkByID(ctx_, other.ID), other);
}

TEST_P(StoreConformanceTest, UpdateNetworkJoinProof) {
  Network net = MakeNetwork("office");
  std::vector<uint8_t> key = Key("rotated");
  // A valid selector for the current name paired with a new key.
  std::string selector = *NetworkJoinProofSelector("office", key);
  // Refusals: unknown network first, then a selector that belongs to the old key, then a 31-byte
  // key.
  RunChecks({
      {"unknown network",
       [&] { return ErrOf(store().UpdateNetworkJoinProof(ctx_, "x", selector, key, At(1))); },
       &ErrNotFound},
      {"selector of another key",
       [&] {
         return ErrOf(
             store().UpdateNetworkJoinProof(ctx_, net.ID, net.JoinProofSelector, key, At(1)));
       },
       &ErrInvalidNetworkJoinProof},
      {"short key",
       [&] {
         return ErrOf(store().UpdateNetworkJoinProof(
             ctx_, net.ID, selector, std::span<const uint8_t>(key).first(31), At(1)));
       },
       &ErrInvalidNetworkJoinProof},
  });
  // None of the refused calls changed the stored network.
  EXPECT_EQ(*store().NetworkByID(ctx_, net.ID), net);

  // Surrounding blanks on the selector are trimmed before it is stored.
  auto updated = store().UpdateNetworkJoinProof(ctx_, net.ID, " " + selector + " ", key, At(2));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->JoinProofSelector, selector);
  EXPECT_EQ(updated->JoinProofPublicKey, key);
  EXPECT_EQ(updated->UpdatedAt, At(2));
  EXPECT_EQ(*store().NetworkByJoinProofSelector(ctx_, selector), *updated);
  // The old selector no longer finds the network.
  EXPECT_TRUE(Fails(store().NetworkByJoinProofSelector(ctx_, net.JoinProofSelector), ErrNotFound));

  // Installing the same proof again is allowed and still moves UpdatedAt.
  updated = store().UpdateNetworkJoinProof(ctx_, net.ID, selector, key, At(3));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->UpdatedAt, At(3));
}

TEST_P(StoreConformanceTest, UpdateNetworkPolicy) {
  Network net = MakeNetwork("office", "10.20.30.0/24");
  // Two members join so that the limit case below can fall under the member count.
  Device a = Join(DeviceSpec("a"), net).Device;
  Join(DeviceSpec("b"), net);
  using Op = std::function<Result<Network>(Time)>;
  // A null err means the call must succeed and check inspects the result; otherwise the call must
  // fail with err and leave the network unchanged.
  struct Case {
    std::string name;
    Op op;
    const Error* err;
    std::function<void(const Network&)> check;
  };
  // Case k runs at At(10k), written at a -1h offset. A successful result must carry that instant
  // in UTC as UpdatedAt; for example, the third case expects At(30).
  int64_t step = 0;
  // Cases run in order on one network, and each sees the previous case's state.
  std::vector<Case> cases = {
      {"broadcast",
       [&](Time at) { return store().UpdateNetworkBroadcastMode(ctx_, net.ID, " All", at); },
       nullptr, [](const Network& n) { EXPECT_EQ(n.BroadcastMode, "all"); }},
      {"broadcast unchanged",
       [&](Time at) { return store().UpdateNetworkBroadcastMode(ctx_, net.ID, "all", at); },
       nullptr, [](const Network& n) { EXPECT_EQ(n.BroadcastMode, "all"); }},
      {"broadcast empty is default",
       [&](Time at) { return store().UpdateNetworkBroadcastMode(ctx_, net.ID, "", at); }, nullptr,
       [](const Network& n) { EXPECT_EQ(n.BroadcastMode, "filtered"); }},
      {"broadcast invalid",
       [&](Time at) { return store().UpdateNetworkBroadcastMode(ctx_, net.ID, "loud", at); },
       &ErrInvalidBroadcastMode, nullptr},
      {"underlay",
       [&](Time at) { return store().UpdateNetworkUnderlayIPMode(ctx_, net.ID, "DUAL-STACK", at); },
       nullptr, [](const Network& n) { EXPECT_EQ(n.UnderlayIPMode, "dual-stack"); }},
      {"underlay invalid",
       [&](Time at) { return store().UpdateNetworkUnderlayIPMode(ctx_, net.ID, "ipv5", at); },
       &ErrInvalidUnderlayIPMode, nullptr},
      {"ttl", [&](Time at) { return store().UpdateNetworkEndpointTTL(ctx_, net.ID, 600, at); },
       nullptr, [](const Network& n) { EXPECT_EQ(n.EndpointTTLSeconds, 600); }},
      {"ttl 0 is 45",
       [&](Time at) { return store().UpdateNetworkEndpointTTL(ctx_, net.ID, 0, at); }, nullptr,
       [](const Network& n) { EXPECT_EQ(n.EndpointTTLSeconds, 45); }},
      {"ttl 9", [&](Time at) { return store().UpdateNetworkEndpointTTL(ctx_, net.ID, 9, at); },
       &ErrInvalidEndpointTTL, nullptr},
      {"ttl 601", [&](Time at) { return store().UpdateNetworkEndpointTTL(ctx_, net.ID, 601, at); },
       &ErrInvalidEndpointTTL, nullptr},
      {"limit below member count",
       [&](Time at) { return store().UpdateNetworkMemberLimit(ctx_, net.ID, 1, at); }, nullptr,
       [](const Network& n) { EXPECT_EQ(n.MemberLimit, 1); }},
      {"limit 0 is the range's maximum",
       [&](Time at) { return store().UpdateNetworkMemberLimit(ctx_, net.ID, 0, at); }, nullptr,
       [](const Network& n) { EXPECT_EQ(n.MemberLimit, 254); }},
      {"limit above the range",
       [&](Time at) { return store().UpdateNetworkMemberLimit(ctx_, net.ID, 255, at); },
       &ErrInvalidNetworkMemberLimit, nullptr},
      {"limit negative",
       [&](Time at) { return store().UpdateNetworkMemberLimit(ctx_, net.ID, -1, at); },
       &ErrInvalidNetworkMemberLimit, nullptr},
  };
  for (const auto& c : cases) {
    ++step;
    // Snapshot taken before each case, so a refusal can be checked for leaving everything as it
    // was.
    Network before = *store().NetworkByID(ctx_, net.ID);
    Time at = At(step * 10).In(-3600);
    auto r = c.op(at);
    if (c.err != nullptr) {
      EXPECT_TRUE(Fails(r, *c.err)) << c.name;
      EXPECT_EQ(*store().NetworkByID(ctx_, net.ID), before) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    c.check(*r);
    EXPECT_EQ(r->UpdatedAt, At(step * 10)) << c.name;
    EXPECT_EQ(r->UpdatedAt.OffsetSeconds(), 0) << c.name;
    EXPECT_EQ(*store().NetworkByID(ctx_, net.ID), *r) << c.name;
  }

  // Every row passes an invalid value to an unknown network, so the expected ErrNotFound shows the
  // network is looked up before the value is checked.
  RunChecks({
      {"broadcast of unknown network",
       [&] { return ErrOf(store().UpdateNetworkBroadcastMode(ctx_, "x", "loud", At(1))); },
       &ErrNotFound},
      {"underlay of unknown network",
       [&] { return ErrOf(store().UpdateNetworkUnderlayIPMode(ctx_, "x", "ipv5", At(1))); },
       &ErrNotFound},
      {"ttl of unknown network",
       [&] { return ErrOf(store().UpdateNetworkEndpointTTL(ctx_, "x", 9, At(1))); }, &ErrNotFound},
      {"limit of unknown network",
       [&] { return ErrOf(store().UpdateNetworkMemberLimit(ctx_, "x", -1, At(1))); }, &ErrNotFound},
  });

  // A limit below the member count only stops new members.
  ASSERT_TRUE(store().UpdateNetworkMemberLimit(ctx_, net.ID, 1, At(500)));
  // Both existing members remain under a limit of 1.
  EXPECT_EQ(store().NetworkMembers(ctx_, net.ID)->size(), 2u);
  EXPECT_TRUE(Fails(store().EnrollNetworkDevice(ctx_, DeviceSpec("c"), MembershipSpec(net)),
                    ErrNetworkMemberLimitReached));
  // a is already a member, so its re-enrolment is not refused by the limit.
  EXPECT_TRUE(store().EnrollNetworkDevice(ctx_, a, MembershipSpec(net)));
}

TEST_P(StoreConformanceTest, DeleteNetworkCascades) {
  Network home = MakeNetwork("home");
  Network work = MakeNetwork("work");
  // The devices cover three cases: one only in home, one in both networks, and a blocked one only
  // in home.
  Device only_home = Join(DeviceSpec("only-home"), home).Device;
  Device both = DeviceSpec("both");
  Join(both, home);
  Join(both, work);
  Device blocked = Join(DeviceSpec("blocked"), home).Device;
  ASSERT_TRUE(store().BlockDevice(ctx_, blocked.ID, At(1)));
  ASSERT_TRUE(store().ReplaceEndpoints(ctx_, only_home.ID, {EP("192.0.2.1:1", "reported", T0())}));

  // Deleting home removes its name, its selector and its membership list.
  ASSERT_TRUE(store().DeleteNetwork(ctx_, home.ID));
  EXPECT_TRUE(Fails(store().NetworkByID(ctx_, home.ID), ErrNotFound));
  EXPECT_TRUE(Fails(store().NetworkByName(ctx_, "home"), ErrNotFound));
  EXPECT_TRUE(Fails(store().NetworkByJoinProofSelector(ctx_, home.JoinProofSelector), ErrNotFound));
  EXPECT_TRUE(Fails(store().NetworkMembers(ctx_, home.ID), ErrNotFound));

  // only_home had no other membership, so the device goes too, key lookup included.
  EXPECT_TRUE(Fails(store().DeviceByID(ctx_, only_home.ID), ErrNotFound));
  EXPECT_TRUE(Fails(store().DeviceByPublicKey(ctx_, only_home.PublicKey), ErrNotFound));
  // The device in both networks keeps exactly its work membership.
  auto still = store().NetworkMembershipsByDevice(ctx_, both.ID);
  ASSERT_TRUE(still);
  ASSERT_EQ(still->size(), 1u);
  EXPECT_EQ((*still)[0].Network.ID, work.ID);
  // The blocked device outlives its last network because it is blocked.
  EXPECT_TRUE(store().DeviceByID(ctx_, blocked.ID));
  // A second delete of the same network fails with ErrNotFound.
  EXPECT_TRUE(Fails(store().DeleteNetwork(ctx_, home.ID), ErrNotFound));

  // The name and the selector are free again; the removed device can enrol afresh with no
  // endpoints left over.
  Network again = store().CreateNetwork(ctx_, NetworkSpec("home")).value();
  Join(only_home, again);
  // The re-enrolled device starts with no endpoints; the list reported before the delete does not
  // come back.
  EXPECT_TRUE(store().Endpoints(ctx_, only_home.ID)->empty());
}

// --- enrolment ---

TEST_P(StoreConformanceTest, EnrollNewAndKnownDevice) {
  Network net = MakeNetwork("home", "10.20.0.0/16");
  Device d = DeviceSpec("laptop");
  // The device carries distinct CreatedAt and LastSeenAt values, so the test can see which of them
  // the store keeps.
  d.CreatedAt = At(1);
  d.LastSeenAt = At(2);
  NetworkMembership draft = MembershipSpec(net, true, At(2));
  draft.State.clear();  // the store fills role and state
  auto e = store().EnrollNetworkDevice(ctx_, d, draft);
  ASSERT_TRUE(e) << e.error().message();
  // A new device is stored exactly as given.
  EXPECT_EQ(e->Device, d);
  EXPECT_EQ(e->Membership.NetworkID, net.ID);
  EXPECT_EQ(e->Membership.DeviceID, d.ID);
  EXPECT_EQ(e->Membership.Role, kMembershipRoleMember);
  EXPECT_EQ(e->Membership.State, kMembershipStateActive);
  EXPECT_TRUE(e->Membership.AutoConnect);
  EXPECT_EQ(e->Membership.JoinedAt, At(2));
  EXPECT_EQ(e->Membership.LastSeenAt, At(2));
  // The address must lie in the range, and it must equal what the allocator returns on an empty
  // network, since allocation depends only on range, network ID, device ID and the taken set.
  EXPECT_TRUE(VirtualIPv4InCIDR(e->Membership.VirtualIP, net.VirtualIPv4CIDR));
  // The address is the one the allocation gives on an empty network.
  EXPECT_EQ(e->Membership.VirtualIP,
            *AllocateVirtualIPv4InCIDR(net.VirtualIPv4CIDR, net.ID, d.ID, {}));
  EXPECT_EQ(*store().DeviceByID(ctx_, d.ID), d);
  EXPECT_EQ(*store().DeviceByPublicKey(ctx_, d.PublicKey), d);
  EXPECT_EQ(*store().NetworkMembership(ctx_, net.ID, d.ID), e->Membership);

  // Again, with another name and times: only LastSeenAt (in UTC) changes on the device.
  Device again = d;
  again.Name = "renamed";
  again.CreatedAt = At(50);
  again.LastSeenAt = At(60).In(4 * 3600);
  // Known device: name and CreatedAt from the request are ignored, and LastSeenAt at a +4h offset
  // is stored in UTC.
  auto e2 = store().EnrollNetworkDevice(ctx_, again, MembershipSpec(net, false, At(60)));
  ASSERT_TRUE(e2);
  Device want = d;
  want.LastSeenAt = At(60);
  EXPECT_EQ(e2->Device, want);
  EXPECT_EQ(e2->Device.LastSeenAt.OffsetSeconds(), 0);
  EXPECT_EQ(*store().DeviceByID(ctx_, d.ID), want);
  EXPECT_FALSE(e2->Membership.AutoConnect);
  // Re-enrolment keeps the address and takes the new AutoConnect.
  EXPECT_EQ(e2->Membership.VirtualIP, e->Membership.VirtualIP);
  EXPECT_EQ(e2->Membership.JoinedAt, At(60));
  NetworkMembership stored = *store().NetworkMembership(ctx_, net.ID, d.ID);
  // The returned membership shows the new JoinedAt; whether the stored one keeps the first join
  // time depends on the backend trait.
  EXPECT_EQ(stored.JoinedAt, store().Traits().KeepsFirstJoinedAt ? At(2) : At(60));
  EXPECT_FALSE(stored.AutoConnect);
}

TEST_P(StoreConformanceTest, EnrollRefusals) {
  // Limit of 3 with two members, so the refusal rows are not about capacity.
  Network net = MakeNetwork("home", "", 3);
  Device known = Join(DeviceSpec("known"), net).Device;
  Device blocked = Join(DeviceSpec("blocked"), net).Device;
  ASSERT_TRUE(store().BlockDevice(ctx_, blocked.ID, At(1)));
  Network other = MakeNetwork("other");

  // Same ID as known but another key.
  Device other_key = known;
  other_key.PublicKey = Key("someone else");
  // A key one byte longer than the stored one, which must not match it.
  Device longer_key = known;
  longer_key.PublicKey.push_back(0);
  // A new ID derived from another seed but carrying known's key, so only the key collides.
  Device stolen_key = DeviceSpec("thief");
  stolen_key.ID = *identity::DeriveDeviceID(Key("thief"));
  stolen_key.PublicKey = known.PublicKey;

  // Each factory captures copies of device and network, so the deferred call does not depend on
  // locals that change later.
  auto enroll = [this](const Device& d, const Network& n) {
    return [this, d, n] { return ErrOf(store().EnrollNetworkDevice(ctx_, d, MembershipSpec(n))); };
  };
  // Built but never stored, so its ID matches no network.
  Network missing = NetworkSpec("missing");
  // The first row expects ErrNotFound: the network lookup comes before the key comparison.
  RunChecks({
      {"unknown network before a key mismatch", enroll(other_key, missing), &ErrNotFound},
      {"known device with another key", enroll(other_key, other), &ErrForbidden},
      {"known device with a longer key", enroll(longer_key, other), &ErrForbidden},
      {"blocked device", enroll(blocked, other), &ErrForbidden},
      {"new device with a key another device owns", enroll(stolen_key, other), &ErrForbidden},
  });
  // The refused newcomer with the stolen key was not stored, and known is unchanged.
  EXPECT_TRUE(Fails(store().DeviceByID(ctx_, stolen_key.ID), ErrNotFound));
  EXPECT_EQ(*store().DeviceByID(ctx_, known.ID), known);

  // Blocked memberships count towards the limit: with 2 of 2 taken a third device is refused.
  ASSERT_TRUE(store().UpdateNetworkMemberLimit(ctx_, net.ID, 2, At(2)));
  RunChecks({
      {"network full", enroll(DeviceSpec("third"), net), &ErrNetworkMemberLimitReached},
      // A member may enrol again into its full network.
      {"member into full network", enroll(known, net), nullptr},
  });
  // DeviceSpec("third") derives the same ID again, and the refused enrolment stored nothing under
  // it.
  EXPECT_TRUE(Fails(store().DeviceByID(ctx_, DeviceSpec("third").ID), ErrNotFound));
}

TEST_P(StoreConformanceTest, MemberReenrolsIntoFullNetworkKeepingItsAddress) {
  // Limit 2, and a and b fill it; a enrols again into the full network.
  Network net = MakeNetwork("home", "", 2);
  Device a = DeviceSpec("a");
  NetworkMembership first = Join(a, net, true, At(1)).Membership;
  Join(DeviceSpec("b"), net);
  Enrollment again = Join(a, net, false, At(2));
  // The re-enrolment keeps a's address but takes the new AutoConnect and LastSeenAt.
  EXPECT_EQ(again.Membership.VirtualIP, first.VirtualIP);
  EXPECT_FALSE(again.Membership.AutoConnect);
  EXPECT_EQ(again.Membership.LastSeenAt, At(2));
}

// Fills a /24 to its member limit: every join gets an address, and the last member is a device
// whose hashed candidates all miss the one free address. A refused enrolment past the limit
// leaves no trace.
TEST_P(StoreConformanceTest, SmallNetworkFillsToItsMemberLimit) {
  // A /24 has 254 usable hosts, which is also the default limit checked next.
  Network tiny = MakeNetwork("tiny", "10.77.0.0/24");
  ASSERT_EQ(tiny.MemberLimit, 254);
  std::unordered_set<std::string> taken;
  // 253 fillers leave exactly one host free. Each must get an in-range address no other filler
  // holds.
  for (int i = 0; i < 253; ++i) {
    Enrollment e = Join(DeviceSpec("filler" + std::to_string(i)), tiny);
    ASSERT_TRUE(VirtualIPv4InCIDR(e.Membership.VirtualIP, tiny.VirtualIPv4CIDR)) << "filler " << i;
    EXPECT_TRUE(taken.insert(e.Membership.VirtualIP).second) << e.Membership.VirtualIP;
  }
  std::string last_free;
  // Finds the one host number from 1 to 254 that no filler took.
  for (int host = 1; host <= 254 && last_free.empty(); ++host) {
    std::string ip = "10.77.0." + std::to_string(host);
    if (!taken.contains(ip)) {
      last_free = ip;
    }
  }
  ASSERT_FALSE(last_free.empty());
  // True when none of the device's 254 derived candidates, attempts 0 to 253, is the free address.
  // Such a device forces the store to find the address by some other means than those candidates.
  auto misses_every_candidate = [&](const Device& d) {
    for (uint32_t attempt = 0; attempt < 254; ++attempt) {
      if (*DeriveVirtualIPv4CandidateInCIDR(tiny.VirtualIPv4CIDR, tiny.ID, d.ID, attempt) ==
          last_free) {
        return false;
      }
    }
    return true;
  };
  std::optional<Device> unlucky;
  // Probes up to 400 deterministic devices; the test stops if none of them misses every candidate.
  for (int i = 0; i < 400 && !unlucky; ++i) {
    Device d = DeviceSpec("probe" + std::to_string(i));
    if (misses_every_candidate(d)) {
      unlucky = d;
    }
  }
  ASSERT_TRUE(unlucky.has_value());

  // The last member is known from another network already.
  Network home = MakeNetwork("home");
  // The unlucky device first joins another network, so its enrolment into tiny goes through the
  // known-device path.
  Device known = Join(*unlucky, home, true, At(1)).Device;
  Enrollment last = Join(known, tiny, true, At(2));
  EXPECT_EQ(last.Membership.VirtualIP, last_free);
  // With the last free host taken, tiny has reached its limit of 254.
  EXPECT_EQ(store().NetworkMembers(ctx_, tiny.ID)->size(), 254u);

  Device fresh = DeviceSpec("one too many");
  // The enrolment past the limit is refused, and the new device is kept under neither its ID nor
  // its key.
  EXPECT_TRUE(Fails(store().EnrollNetworkDevice(ctx_, fresh, MembershipSpec(tiny)),
                    ErrNetworkMemberLimitReached));
  EXPECT_TRUE(Fails(store().DeviceByID(ctx_, fresh.ID), ErrNotFound));
  EXPECT_TRUE(Fails(store().DeviceByPublicKey(ctx_, fresh.PublicKey), ErrNotFound));
  EXPECT_EQ(store().Devices(ctx_)->size(), 254u);  // the fillers and the known device
}

// --- memberships ---

TEST_P(StoreConformanceTest, UpsertNetworkMembershipChecks) {
  // Limit 2, filled by a and a blocked device, so the blocked membership still counts as taken.
  Network net = MakeNetwork("home", "", 2);
  Device a = Join(DeviceSpec("a"), net).Device;
  Device blocked = Join(DeviceSpec("blocked"), net).Device;
  ASSERT_TRUE(store().BlockDevice(ctx_, blocked.ID, At(1)));
  Device c = Join(DeviceSpec("c"), MakeNetwork("other")).Device;
  // Only the two IDs are set, so the rows test lookup order and capacity, not field handling.
  auto upsert = [this](std::string network_id, std::string device_id) {
    return [this, network_id, device_id] {
      NetworkMembership m;
      m.NetworkID = network_id;
      m.DeviceID = device_id;
      return ErrOf(store().UpsertNetworkMembership(ctx_, m));
    };
  };
  // Order: network, then device, then block, then capacity. A device already in the full network
  // may still be upserted.
  RunChecks({
      {"unknown network before unknown device", upsert("x", "y"), &ErrNotFound},
      {"unknown device", upsert(net.ID, "y"), &ErrNotFound},
      {"blocked device", upsert(net.ID, blocked.ID), &ErrForbidden},
      {"new member of a full network", upsert(net.ID, c.ID), &ErrNetworkMemberLimitReached},
      {"existing member of a full network", upsert(net.ID, a.ID), nullptr},
  });
}

TEST_P(StoreConformanceTest, UpsertNetworkMembershipFields) {
  Network net = MakeNetwork("home", "10.5.0.0/16");
  Device a = DeviceSpec("a");
  NetworkMembership joined = Join(a, net, true, At(1)).Membership;
  Device b = DeviceSpec("b");
  NetworkMembership b_joined = Join(b, net).Membership;

  // Role, JoinedAt and VirtualIP are cleared to test how the store fills them. State is set to a
  // value other than active or blocked, and the store keeps it as given.
  NetworkMembership m = joined;
  m.Role.clear();
  m.State = "paused";
  m.AutoConnect = false;
  m.JoinedAt = Time();
  m.LastSeenAt = At(5);
  m.VirtualIP.clear();
  auto r = store().UpsertNetworkMembership(ctx_, m);
  ASSERT_TRUE(r) << r.error().message();
  // An empty role comes back as the member role.
  EXPECT_EQ(r->Role, kMembershipRoleMember);
  EXPECT_EQ(r->State, "paused");
  EXPECT_FALSE(r->AutoConnect);
  EXPECT_EQ(r->LastSeenAt, At(5));
  EXPECT_EQ(r->VirtualIP, joined.VirtualIP);  // an empty request keeps the address
  NetworkMembership stored = *store().NetworkMembership(ctx_, net.ID, a.ID);
  EXPECT_EQ(stored.JoinedAt, At(1));  // an unset JoinedAt keeps the old one
  EXPECT_EQ(stored.State, "paused");
  EXPECT_EQ(stored.LastSeenAt, At(5));
  // With KeepsFirstJoinedAt the returned JoinedAt may differ from the stored one, so whole-record
  // equality is checked only on other backends.
  if (!store().Traits().KeepsFirstJoinedAt) {
    EXPECT_EQ(*r, stored);
  }

  m.JoinedAt = At(7);
  r = store().UpsertNetworkMembership(ctx_, m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->JoinedAt, At(7));
  // An explicit JoinedAt is returned as given, but whether it is stored depends on the backend
  // trait.
  EXPECT_EQ(store().NetworkMembership(ctx_, net.ID, a.ID)->JoinedAt,
            store().Traits().KeepsFirstJoinedAt ? At(1) : At(7));

  // Requested addresses: (asked for, what the member ends up with).
  std::string free_ip = "10.5.200.1";
  ASSERT_NE(free_ip, joined.VirtualIP);
  ASSERT_NE(free_ip, b_joined.VirtualIP);
  // Rows run in order, each starting from a's stored membership. A refused request keeps a's
  // current address and does not fail the call.
  struct Case {
    std::string name;
    std::string ask;
    std::string want;
  } cases[] = {
      {"another member's address", b_joined.VirtualIP, joined.VirtualIP},
      {"outside the range", "10.6.0.1", joined.VirtualIP},
      {"the range's network address", "10.5.0.0", joined.VirtualIP},
      {"the range's last address", "10.5.255.255", joined.VirtualIP},
      {"not an address", "nonsense", joined.VirtualIP},
      {"a free address", free_ip, free_ip},
      {"its own address", free_ip, free_ip},
      {"an IPv4-mapped spelling", "::ffff:10.5.200.2", "10.5.200.2"},
      {"another member's address, padded", " " + b_joined.VirtualIP + " ", "10.5.200.2"},
  };
  for (const auto& c : cases) {
    NetworkMembership ask = *store().NetworkMembership(ctx_, net.ID, a.ID);
    ask.VirtualIP = c.ask;
    auto got = store().UpsertNetworkMembership(ctx_, ask);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->VirtualIP, c.want) << c.name;
    EXPECT_EQ(store().NetworkMembership(ctx_, net.ID, a.ID)->VirtualIP, c.want) << c.name;
  }
  // None of a's requests moved b's address.
  EXPECT_EQ(store().NetworkMembership(ctx_, net.ID, b.ID)->VirtualIP, b_joined.VirtualIP);

  // A new membership asking for a taken address gets an allocated one.
  Device c = Join(DeviceSpec("c"), MakeNetwork("other")).Device;
  NetworkMembership cm;
  cm.NetworkID = net.ID;
  cm.DeviceID = c.ID;
  cm.VirtualIP = b_joined.VirtualIP;
  auto created = store().UpsertNetworkMembership(ctx_, cm);
  ASSERT_TRUE(created);
  // The new member gets neither b's address nor a's current one, and still lands in range as an
  // active member.
  EXPECT_NE(created->VirtualIP, b_joined.VirtualIP);
  EXPECT_NE(created->VirtualIP, "10.5.200.2");
  EXPECT_TRUE(VirtualIPv4InCIDR(created->VirtualIP, net.VirtualIPv4CIDR));
  EXPECT_EQ(created->State, kMembershipStateActive);
  EXPECT_EQ(created->Role, kMembershipRoleMember);
}

TEST_P(StoreConformanceTest, NetworkMembershipChecksInOrder) {
  Network net = MakeNetwork("home");
  Network other = MakeNetwork("other");
  Device a = Join(DeviceSpec("a"), net).Device;
  Device blocked = Join(DeviceSpec("blocked"), other).Device;
  ASSERT_TRUE(store().BlockDevice(ctx_, blocked.ID, At(1)));
  // Each lookup is built as a deferred call, so RunChecks runs the rows in order.
  auto lookup = [this](std::string network_id, std::string device_id) {
    return [this, network_id, device_id] {
      return ErrOf(store().NetworkMembership(ctx_, network_id, device_id));
    };
  };
  // Order: network, then device, then block, then membership. The blocked device has no membership
  // in net, yet the block is reported first.
  RunChecks({
      {"unknown network", lookup("x", blocked.ID), &ErrNotFound},
      {"unknown device", lookup(net.ID, "y"), &ErrNotFound},
      {"blocked device before a missing membership", lookup(net.ID, blocked.ID), &ErrForbidden},
      {"no membership", lookup(other.ID, a.ID), &ErrNotFound},
      {"member", lookup(net.ID, a.ID), nullptr},
  });
}

TEST_P(StoreConformanceTest, DeleteNetworkMembership) {
  Network home = MakeNetwork("home");
  Network work = MakeNetwork("work");
  Device both = DeviceSpec("both");
  Join(both, home);
  Join(both, work);
  Device single = Join(DeviceSpec("single"), home).Device;
  ASSERT_TRUE(store().ReplaceEndpoints(ctx_, single.ID, {EP("192.0.2.9:9", "reported", T0())}));
  Device blocked = Join(DeviceSpec("blocked"), home).Device;
  ASSERT_TRUE(store().BlockDevice(ctx_, blocked.ID, At(1)));

  // Refusals: unknown network, unknown device, and a device that exists but is not in that
  // network.
  RunChecks({
      {"unknown network",
       [&] { return ErrOf(store().DeleteNetworkMembership(ctx_, "x", single.ID)); }, &ErrNotFound},
      {"unknown device", [&] { return ErrOf(store().DeleteNetworkMembership(ctx_, home.ID, "y")); },
       &ErrNotFound},
      {"no membership",
       [&] { return ErrOf(store().DeleteNetworkMembership(ctx_, work.ID, single.ID)); },
       &ErrNotFound},
  });

  // Leaving one of two networks keeps the device.
  ASSERT_TRUE(store().DeleteNetworkMembership(ctx_, home.ID, both.ID));
  EXPECT_TRUE(store().DeviceByID(ctx_, both.ID));
  EXPECT_TRUE(Fails(store().NetworkMembership(ctx_, home.ID, both.ID), ErrNotFound));
  // Leaving the last one removes the device with its key and endpoints.
  ASSERT_TRUE(store().DeleteNetworkMembership(ctx_, home.ID, single.ID));
  // single's only membership is gone, so the device and its key lookup go with it.
  EXPECT_TRUE(Fails(store().DeviceByID(ctx_, single.ID), ErrNotFound));
  EXPECT_TRUE(Fails(store().DeviceByPublicKey(ctx_, single.PublicKey), ErrNotFound));
  // Rejoining re-creates single with no endpoints, though it had reported some before it was
  // removed.
  Join(single, work);
  EXPECT_TRUE(store().Endpoints(ctx_, single.ID)->empty());
  // A blocked device may be removed from a network and stays, blocked.
  ASSERT_TRUE(store().DeleteNetworkMembership(ctx_, home.ID, blocked.ID));
  EXPECT_TRUE(store().DeviceByID(ctx_, blocked.ID)->Blocked());
  // Home is now empty: both, single and the blocked device have all left.
  EXPECT_TRUE(store().NetworkMembers(ctx_, home.ID)->empty());
}

TEST_P(StoreConformanceTest, NetworkMembersShowEveryone) {
  Network net = MakeNetwork("home");
  Device a = Join(DeviceSpec("a"), net).Device;
  Device b = Join(DeviceSpec("b"), net, false).Device;
  Device blocked = Join(DeviceSpec("c-blocked"), net).Device;
  ASSERT_TRUE(store().ReplaceEndpoints(ctx_, a.ID, {EP("192.0.2.1:1", "reported", T0())}));
  ASSERT_TRUE(store().BlockDevice(ctx_, blocked.ID, At(1)));
  // A member of another network, which must not show up in home's listing.
  Join(DeviceSpec("elsewhere"), MakeNetwork("other"));

  auto members = store().NetworkMembers(ctx_, net.ID);
  ASSERT_TRUE(members);
  // The listing includes members that do not auto-connect and blocked ones, sorted by name, with
  // each member's endpoints.
  EXPECT_EQ(Names(*members), (std::vector<std::string>{"a", "b", "c-blocked"}));
  EXPECT_EQ((*members)[0].Endpoints, (std::vector<Endpoint>{EP("192.0.2.1:1", "reported", T0())}));
  EXPECT_FALSE((*members)[1].Membership.AutoConnect);
  EXPECT_TRUE((*members)[2].Device.Blocked());
  EXPECT_EQ((*members)[2].Membership.State, kMembershipStateBlocked);
  for (const auto& p : *members) {
    EXPECT_EQ(p.Membership.NetworkID, net.ID);
    EXPECT_EQ(p.Membership.DeviceID, p.Device.ID);
  }
  EXPECT_TRUE(Fails(store().NetworkMembers(ctx_, "x"), ErrNotFound));
}

TEST_P(StoreConformanceTest, NetworkMembershipsByDevice) {
  // Networks are created out of name order so the listing's sort can be seen.
  Network b = MakeNetwork("b-net");
  Network a = MakeNetwork("a-net");
  Network c = MakeNetwork("c-net");
  Device d = DeviceSpec("d");
  Join(d, b);
  Join(d, c, false);
  Join(d, a);
  Join(DeviceSpec("other"), MakeNetwork("z-net"));
  auto views = store().NetworkMembershipsByDevice(ctx_, d.ID);
  ASSERT_TRUE(views);
  std::vector<std::string> names;
  for (const auto& v : *views) {
    names.push_back(v.Network.Name);
    EXPECT_EQ(v.Membership.NetworkID, v.Network.ID);
    EXPECT_EQ(v.Membership.DeviceID, d.ID);
  }
  // Memberships are listed by network name; c-net, joined without auto-connect, comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"a-net", "b-net", "c-net"}));
  EXPECT_FALSE((*views)[2].Membership.AutoConnect);

  // Blocked memberships of an unblocked device are listed too.
  ASSERT_TRUE(store().BlockDevice(ctx_, d.ID, At(1)));
  ASSERT_TRUE(store().UnblockDevice(ctx_, d.ID));
  views = store().NetworkMembershipsByDevice(ctx_, d.ID);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 3u);
  for (const auto& v : *views) {
    EXPECT_EQ(v.Membership.State, kMembershipStateBlocked);
  }
  EXPECT_TRUE(Fails(store().NetworkMembershipsByDevice(ctx_, "x"), ErrNotFound));
}

TEST_P(StoreConformanceTest, NetworkPeersVisibility) {
  Network net = MakeNetwork("home");
  Network other = MakeNetwork("other");
  // Several members are joined that must not appear as peers; only p1 to p3 should be visible to
  // me.
  Device me = Join(DeviceSpec("me"), net).Device;
  std::vector<Device> visible = {Join(DeviceSpec("p1"), net).Device,
                                 Join(DeviceSpec("p2"), net).Device,
                                 Join(DeviceSpec("p3"), net).Device};
  Join(DeviceSpec("not-connecting"), net, false);
  Device blocked_device = Join(DeviceSpec("blocked-device"), net).Device;
  ASSERT_TRUE(store().BlockDevice(ctx_, blocked_device.ID, At(1)));
  // Unblocked again, but its membership stays "blocked".
  Device blocked_membership = Join(DeviceSpec("blocked-membership"), net).Device;
  ASSERT_TRUE(store().BlockDevice(ctx_, blocked_membership.ID, At(1)));
  ASSERT_TRUE(store().UnblockDevice(ctx_, blocked_membership.ID));
  // A state other than exactly "active".
  Device paused = Join(DeviceSpec("paused"), net).Device;
  NetworkMembership pm = *store().NetworkMembership(ctx_, net.ID, paused.ID);
  // A state that differs from active only in case; the upsert keeps it as given, and it does not
  // count as active.
  pm.State = "Active";
  ASSERT_TRUE(store().UpsertNetworkMembership(ctx_, pm));
  Join(DeviceSpec("elsewhere"), other);
  std::vector<Endpoint> eps = {EP("192.0.2.1:1", "observed", At(2))};
  ASSERT_TRUE(store().ReplaceEndpoints(ctx_, visible[1].ID, eps));

  auto peers = store().NetworkPeers(ctx_, me.ID, net.ID);
  ASSERT_TRUE(peers) << peers.error().message();
  std::vector<std::string> want;
  for (const auto& d : visible) {
    want.push_back(d.ID);
  }
  // Peers come back ordered by device ID, unlike the members listing, which orders by name.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(IDs(*peers), want);
  for (const auto& p : *peers) {
    // Only p2 reported endpoints, and only p2's peer entry carries them.
    EXPECT_EQ(p.Endpoints, p.Device.ID == visible[1].ID ? eps : std::vector<Endpoint>{});
    EXPECT_EQ(p.Membership.DeviceID, p.Device.ID);
    EXPECT_EQ(p.Membership.State, kMembershipStateActive);
  }

  // A requester that does not want to connect sees nobody, without error.
  Device shy = Join(DeviceSpec("shy"), net, false).Device;
  // Not connecting is a silent empty result, while the rows below are errors.
  auto none = store().NetworkPeers(ctx_, shy.ID, net.ID);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  Device outsider = Join(DeviceSpec("outsider"), other).Device;
  // Requester checks: network, device, device block, membership block, exact active state,
  // membership.
  RunChecks({
      {"unknown network", [&] { return ErrOf(store().NetworkPeers(ctx_, "nobody", "x")); },
       &ErrNotFound},
      {"unknown device", [&] { return ErrOf(store().NetworkPeers(ctx_, "nobody", net.ID)); },
       &ErrNotFound},
      {"blocked device",
       [&] { return ErrOf(store().NetworkPeers(ctx_, blocked_device.ID, net.ID)); }, &ErrForbidden},
      {"blocked membership",
       [&] { return ErrOf(store().NetworkPeers(ctx_, blocked_membership.ID, net.ID)); },
       &ErrForbidden},
      {"state not exactly active",
       [&] { return ErrOf(store().NetworkPeers(ctx_, paused.ID, net.ID)); }, &ErrForbidden},
      {"not a member", [&] { return ErrOf(store().NetworkPeers(ctx_, outsider.ID, net.ID)); },
       &ErrForbidden},
  });
}

// --- copies ---

// --- presence ---

// A batched presence write comes after changes made since its times were taken: it writes only
// the times, only where the record is still there and its device is not blocked, and never an
// earlier time over a later one; every other field stays as the change left it.
TEST_P(StoreConformanceTest, WritePresenceKeepsChangesMadeMeanwhile) {
  using Meanwhile = std::function<void(const Network&, const Device&)>;
  struct Case {
    std::string name;
    Meanwhile meanwhile;
    bool written;  // the times move (to At(100), unless a later one is stored)
  };
  // Each case runs on its own pair of networks with its own device, so cases do not affect one
  // another.
  const Case cases[] = {
      {"nothing", [](const Network&, const Device&) {}, true},
      {"device blocked",
       [&](const Network&, const Device& d) {
         ASSERT_TRUE(store().BlockDevice(ctx_, d.ID, At(1)));
       },
       false},
      {"membership removed",
       [&](const Network& n, const Device& d) {
         // The membership is gone, but the device and its endpoints still take the new times.
         ASSERT_TRUE(store().DeleteNetworkMembership(ctx_, n.ID, d.ID));
       },
       true},
      {"membership disconnected",
       [&](const Network& n, const Device& d) {
         auto m = store().NetworkMembership(ctx_, n.ID, d.ID);
         ASSERT_TRUE(m);
         m->AutoConnect = false;
         ASSERT_TRUE(store().UpsertNetworkMembership(ctx_, *m));
       },
       true},
      {"re-joined",
       [&](const Network& n, const Device& d) {
         ASSERT_TRUE(store().DeleteNetworkMembership(ctx_, n.ID, d.ID));
         // The re-created membership, joined at At(50), is raised to At(100) like the original
         // would have been.
         Join(d, n, false, At(50));
       },
       true},
      {"later times stored",
       [&](const Network& n, const Device& d) {
         // Device, membership and endpoint times are set to At(200), which an update at At(100)
         // must not lower.
         ASSERT_TRUE(store().UpdateDeviceSeen(ctx_, d.ID, At(200)));
         auto m = store().NetworkMembership(ctx_, n.ID, d.ID);
         ASSERT_TRUE(m);
         m->LastSeenAt = At(200);
         ASSERT_TRUE(store().UpsertNetworkMembership(ctx_, *m));
         ASSERT_TRUE(store().ReplaceEndpoints(
             ctx_, d.ID,
             {EP("192.0.2.1:1", "observed", At(200)), EP("10.0.0.2:2", "reported", At(200))}));
       },
       true},
      {"endpoints replaced",
       [&](const Network&, const Device& d) {
         // The list now has neither observed entry the batch names, so no endpoint time moves.
         ASSERT_TRUE(store().ReplaceEndpoints(
             ctx_, d.ID,
             {EP("10.0.0.2:2", "reported", At(1)), EP("10.0.0.3:3", "reported", At(1))}));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    // Network names may not contain blanks, so the case label is hyphenated before use.
    std::replace(name.begin(), name.end(), ' ', '-');
    Network n = MakeNetwork("net-" + name);
    // A second network keeps the device when its first membership goes.
    Network other = MakeNetwork("other-" + name);
    Device d = Join(DeviceSpec("dev-" + name), n, true, At(0)).Device;
    // Joined at the same time as the first network; this membership gets no update and must stay
    // unchanged.
    Join(d, other, true, At(0));
    ASSERT_TRUE(store().ReplaceEndpoints(
        ctx_, d.ID, {EP("192.0.2.1:1", "observed", At(0)), EP("10.0.0.2:2", "reported", At(0))}));
    // The meanwhile steps use ASSERT inside void lambdas, so a fatal failure there must be caught
    // and stop this case.
    ASSERT_NO_FATAL_FAILURE(c.meanwhile(n, d));

    // The state as the change left it (the members listing shows blocked devices too).
    auto find = [&]() -> std::optional<NetworkPeer> {
      auto members = store().NetworkMembers(ctx_, other.ID);
      EXPECT_TRUE(members);
      for (const NetworkPeer& p : members ? *members : std::vector<NetworkPeer>{}) {
        if (p.Device.ID == d.ID) {
          return p;
        }
      }
      return std::nullopt;
    };
    std::optional<NetworkPeer> want = find();
    ASSERT_TRUE(want.has_value());
    // nullopt once the membership has been removed, and then it must stay absent.
    std::optional<NetworkMembership> want_membership = StoredMembership(n, d.ID);

    // One update per record kind, plus one for an endpoint whose source differs from the stored
    // entry and one for an unknown device. The batch must succeed and skip what it cannot match.
    const std::vector<PresenceUpdate> updates = {
        {.Of = PresenceUpdate::Record::kDevice, .DeviceID = d.ID, .At = At(100)},
        {.Of = PresenceUpdate::Record::kMembership,
         .DeviceID = d.ID,
         .NetworkID = n.ID,
         .At = At(100)},
        {.Of = PresenceUpdate::Record::kEndpoint,
         .DeviceID = d.ID,
         .Addr = "192.0.2.1:1",
         .Source = "observed",
         .At = At(100)},
        // Stored with another source: not the same entry.
        {.Of = PresenceUpdate::Record::kEndpoint,
         .DeviceID = d.ID,
         .Addr = "10.0.0.3:3",
         .Source = "observed",
         .At = At(100)},
        {.Of = PresenceUpdate::Record::kDevice, .DeviceID = "unknown", .At = At(100)},
    };
    ASSERT_TRUE(store().WritePresence(ctx_, updates));

    // A time moves to At(100) only when the case writes and the stored time is earlier. At(200),
    // for example, stays as it is.
    auto raised = [&](Time t) { return c.written && t.Before(At(100)) ? At(100) : t; };
    want->Device.LastSeenAt = raised(want->Device.LastSeenAt);
    for (Endpoint& e : want->Endpoints) {
      // Only an entry matching both address and source is raised.
      if (e.Addr == "192.0.2.1:1" && e.Source == "observed") {
        e.UpdatedAt = raised(e.UpdatedAt);
      }
    }
    if (want_membership) {
      want_membership->LastSeenAt = raised(want_membership->LastSeenAt);
    }
    std::optional<NetworkPeer> got = find();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Device, want->Device);
    // The membership in the other network had no update, so it must equal the snapshot exactly.
    EXPECT_EQ(got->Membership, want->Membership);
    EXPECT_EQ(got->Endpoints, want->Endpoints);
    EXPECT_EQ(StoredMembership(n, d.ID), want_membership);
  }
}

// Times compare as instants, whatever their text: "05Z" is before "05.5Z", "05.5Z" before
// "05.500001Z".
TEST_P(StoreConformanceTest, WritePresenceComparesTimesExactly) {
  struct Case {
    Duration stored;  // after At(5)
    Duration update;
    bool written;
  };
  // Rows: 0 then 0.5s is written, 0.5s then 0.500001s is written, 0.5s then 0.25s is not, 1s then
  // 0.999999s is not, and equal times are not. An update must be strictly later.
  const Case cases[] = {
      {Duration(0), Duration::Milliseconds(500), true},
      {Duration::Milliseconds(500), Duration::Microseconds(500001), true},
      {Duration::Milliseconds(500), Duration::Milliseconds(250), false},
      {Duration::Seconds(1), Duration::Microseconds(999999), false},
      {Duration::Milliseconds(500), Duration::Milliseconds(500), false},
  };
  Network n = MakeNetwork("home");
  Device d = Join(DeviceSpec("dev"), n).Device;
  for (const Case& c : cases) {
    const Time stored = At(5).Add(c.stored);
    const Time update = At(5).Add(c.update);
    // UpdateDeviceSeen sets the time directly, even when it is earlier than the stored one, so
    // each row starts from its own stored value.
    ASSERT_TRUE(store().UpdateDeviceSeen(ctx_, d.ID, stored));
    const PresenceUpdate u{.Of = PresenceUpdate::Record::kDevice, .DeviceID = d.ID, .At = update};
    ASSERT_TRUE(store().WritePresence(ctx_, std::span(&u, 1)));
    // On failure both times are printed with nanosecond precision, so sub-second differences are
    // visible.
    EXPECT_EQ(store().DeviceByID(ctx_, d.ID)->LastSeenAt, c.written ? update : stored)
        << stored.FormatRFC3339Nano() << " then " << update.FormatRFC3339Nano();
  }
}

TEST_P(StoreConformanceTest, RecordsAreCopiesBothWays) {
  Network draft = NetworkSpec("home");
  Network net = store().CreateNetwork(ctx_, draft).value();
  // Changing the caller's draft after creation must not reach the stored record.
  draft.JoinProofPublicKey[0] ^= 0xFF;
  draft.Name = "changed";
  EXPECT_EQ(*store().NetworkByID(ctx_, net.ID), net);

  Device d = DeviceSpec("dev");
  Device passed = d;
  Enrollment e = Join(passed, net);
  // The same holds for a device passed to enrolment.
  passed.PublicKey[0] ^= 0xFF;
  passed.Name = "changed";
  EXPECT_EQ(*store().DeviceByID(ctx_, d.ID), e.Device);

  std::vector<Endpoint> eps = {EP("192.0.2.1:1", "reported", T0())};
  ASSERT_TRUE(store().ReplaceEndpoints(ctx_, d.ID, eps));
  // And for the endpoint vector passed to ReplaceEndpoints.
  eps[0].Addr = "changed";

  auto got = store().DeviceByID(ctx_, d.ID);
  // Changing records the store returned, including nested endpoints and devices in listings, must
  // not change what later reads return.
  got->PublicKey[0] ^= 0xFF;
  got->BlockedAt = T0();
  auto got_net = store().NetworkByID(ctx_, net.ID);
  got_net->JoinProofPublicKey.clear();
  auto got_eps = store().Endpoints(ctx_, d.ID);
  got_eps->clear();
  auto members = store().NetworkMembers(ctx_, net.ID);
  (*members)[0].Endpoints[0].Addr = "changed";
  (*members)[0].Device.PublicKey.clear();

  EXPECT_EQ(*store().DeviceByID(ctx_, d.ID), e.Device);
  EXPECT_EQ(*store().NetworkByID(ctx_, net.ID), net);
  EXPECT_EQ(*store().Endpoints(ctx_, d.ID),
            (std::vector<Endpoint>{EP("192.0.2.1:1", "reported", T0())}));
  EXPECT_EQ((*store().NetworkMembers(ctx_, net.ID))[0].Device, e.Device);
}

// --- concurrency ---

// Many threads join, leave, block, unblock, report and list at once. Afterwards the store's
// invariants hold: every network within its limit with distinct in-range addresses, every
// device either blocked or a member somewhere, blocked devices' memberships all blocked, and
// every device findable by its key.
TEST_P(StoreConformanceTest, ConcurrentUseKeepsInvariants) {
  // 24 devices share two networks of limit 12 in /24 ranges, so enrolments often hit the limit and
  // compete for addresses.
  constexpr int kThreads = 6;
  constexpr int kOps = 150;
  constexpr int kDevices = 24;
  std::vector<Network> nets = {MakeNetwork("n1", "10.1.0.0/24", 12),
                               MakeNetwork("n2", "10.2.0.0/24", 12)};
  std::vector<Device> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(DeviceSpec("d" + std::to_string(i)));
  }
  // Errors the random operations may meet. Any other error from a thread fails the test.
  const std::vector<const Error*> expected = {
      &ErrNotFound, &ErrForbidden, &ErrNetworkMemberLimitReached, &ErrVirtualIPv4PoolExhausted};
  auto check = [&](const std::optional<Error>& err, const char* op) {
    if (!err) {
      return;
    }
    bool known = std::any_of(expected.begin(), expected.end(),
                             [&](const Error* e) { return errors::Is(*err, *e); });
    EXPECT_TRUE(known) << op << ": " << err->message();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread's generator has a fixed seed, so its sequence of operations repeats from run
      // to run, though the interleaving with other threads does not.
      std::mt19937 rng(static_cast<uint32_t>(t + 1));
      for (int i = 0; i < kOps; ++i) {
        // Three draws per operation choose the device, the network and the kind of call.
        const Device& d = devices[rng() % kDevices];
        const Network& n = nets[rng() % nets.size()];
        // Threads reuse the same At(i) times, so writes may carry equal or earlier times than
        // values already stored.
        Time at = At(i);
        switch (rng() % 8) {
          case 0:
          // Enrolment takes two of the eight branches, so joins outnumber leaves.
          case 1:
            check(ErrOf(store().EnrollNetworkDevice(ctx_, d, MembershipSpec(n, true, at))),
                  "enroll");
            break;
          case 2:
            check(ErrOf(store().DeleteNetworkMembership(ctx_, n.ID, d.ID)), "leave");
            break;
          case 3:
            // Block is followed at once by unblock, which leaves the device's memberships blocked
            // until it enrols again.
            check(ErrOf(store().BlockDevice(ctx_, d.ID, at)), "block");
            check(ErrOf(store().UnblockDevice(ctx_, d.ID)), "unblock");
            break;
          case 4:
            check(ErrOf(store().ReplaceEndpoints(ctx_, d.ID, {EP("192.0.2.1:1", "reported", at)})),
                  "endpoints");
            break;
          case 5:
            check(ErrOf(store().NetworkPeers(ctx_, d.ID, n.ID)), "peers");
            break;
          case 6:
            check(ErrOf(store().NetworkMembers(ctx_, n.ID)), "members");
            check(ErrOf(store().Devices(ctx_)), "devices");
            break;
          default:
            check(ErrOf(store().NetworkMembershipsByDevice(ctx_, d.ID)), "memberships");
            check(ErrOf(store().UpdateDeviceSeen(ctx_, d.ID, at)), "seen");
            break;
        }
      }
    });
  }
  // All threads finish before the invariants are read.
  for (auto& th : threads) {
    th.join();
  }

  std::set<std::string> members_somewhere;
  for (const auto& n : nets) {
    auto members = store().NetworkMembers(ctx_, n.ID);
    ASSERT_TRUE(members);
    // Each network holds no more members than its limit, and its addresses are in range and
    // distinct.
    EXPECT_LE(static_cast<int64_t>(members->size()), n.MemberLimit) << n.Name;
    std::set<std::string> ips;
    for (const auto& p : *members) {
      members_somewhere.insert(p.Device.ID);
      EXPECT_TRUE(VirtualIPv4InCIDR(p.Membership.VirtualIP, n.VirtualIPv4CIDR))
          << p.Membership.VirtualIP;
      EXPECT_TRUE(ips.insert(p.Membership.VirtualIP).second) << p.Membership.VirtualIP;
      // A blocked member's membership is blocked with AutoConnect off.
      if (p.Device.Blocked()) {
        EXPECT_EQ(p.Membership.State, kMembershipStateBlocked);
        EXPECT_FALSE(p.Membership.AutoConnect);
      }
    }
  }
  auto all = store().Devices(ctx_);
  ASSERT_TRUE(all);
  for (const auto& d : *all) {
    // Every stored device is blocked or a member somewhere, and its key finds it again under the
    // same ID.
    EXPECT_TRUE(d.Blocked() || members_somewhere.contains(d.ID)) << d.Name;
    auto by_key = store().DeviceByPublicKey(ctx_, d.PublicKey);
    ASSERT_TRUE(by_key) << d.Name;
    EXPECT_EQ(by_key->ID, d.ID);
  }
}

}  // namespace corvanlink::control::storetest
