#include "server/internal/sqlitestore/sqlitestore.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "server/internal/control/errors.h"
#include "server/internal/control/network_join_proof.h"
#include "server/internal/control/storetest/store_conformance.h"
#include "server/internal/identity/identity.h"
#include "server/internal/sqlitestore/read_cache.h"
#include "server/internal/sqlitestore/sqlite.h"
#include "server/internal/storetesting/storetesting.h"

namespace corvanlink::sqlitestore {
namespace {

namespace fs = std::filesystem;
using control::storetest::StoreBackend;
using control::storetest::StoreConformanceTest;

using TempDir = corvanlink::testing::TempDir;

template <typename R>
::testing::AssertionResult FailsWith(const R& r, const Error& want) {
  if (r.ok()) {
    return ::testing::AssertionFailure() << "succeeded; want \"" << want.message() << "\"";
  }
  if (!errors::Is(r.error(), want)) {
    return ::testing::AssertionFailure() << "got \"" << r.error().message() << "\"";
  }
  return ::testing::AssertionSuccess();
}

const StoreBackend kBackend = storetesting::BackendOf<Store>("sqlite", "db/store.sqlite");

INSTANTIATE_TEST_SUITE_P(SQLite, StoreConformanceTest, ::testing::Values(kBackend),
                         control::storetest::BackendName);

// A second connection to a store's database, for looking behind the store's back.
std::unique_ptr<Conn> Raw(const std::string& path) {
  auto c = Conn::Open(path, SQLITE_OPEN_READWRITE);
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

std::vector<std::string> Strings(Conn& c, std::string_view sql) {
  std::vector<std::string> out;
  EXPECT_TRUE(c.Query(sql, {}, [&](const Row& r) {
    out.push_back(r.Text(0));
    return OkStatus();
  }));
  return out;
}

// Shows when a connection waits for a lock. SQLite's busy handler sleeps through the connection's
// VFS between two attempts, so a sleep means that a statement found the database locked and is
// waiting for it. While a watch lives, connections opened without naming a VFS use one that is
// the default VFS with its sleep observed.
class LockWaitWatch {
 public:
  LockWaitWatch() {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    base_sleep_ = base->xSleep;
    vfs_ = *base;
    vfs_.pNext = nullptr;
    vfs_.zName = "lock-wait-watch";
    vfs_.xSleep = &LockWaitWatch::sleep;
    current_ = this;
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  LockWaitWatch(const LockWaitWatch&) = delete;
  LockWaitWatch& operator=(const LockWaitWatch&) = delete;
  // REQUIRES: every connection opened while the watch lived is closed.
  ~LockWaitWatch() {
    sqlite3_vfs_unregister(&vfs_);
    current_ = nullptr;
  }

  // Says that the operation under test has returned, waiting or not.
  void Finished() {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  // Waits until a connection waits for a lock or the operation has returned; true for a wait.
  // The bound only keeps a broken test from hanging.
  bool WaitForWaiter() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] { return waited_ || finished_; }));
    return waited_;
  }

 private:
  static int sleep(sqlite3_vfs* vfs, int micros) {
    LockWaitWatch* w = current_;
    {
      std::lock_guard lock(w->mu_);
      w->waited_ = true;
      w->cv_.notify_all();
    }
    return w->base_sleep_(vfs, micros);
  }

  static inline LockWaitWatch* current_ = nullptr;
  sqlite3_vfs vfs_{};
  int (*base_sleep_)(sqlite3_vfs*, int) = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool waited_ = false;
  bool finished_ = false;
};

// The SQLite store's own behaviour, on the suite's fixture.
class SQLiteStoreTest : public StoreConformanceTest {
 protected:
  std::string path() const { return storetesting::LastStorePath(); }
  Store& sqlite() { return dynamic_cast<Store&>(store()); }
  uint64_t Revision(const control::Network& n) {
    auto r = sqlite().NetworkRevision(ctx_, n.ID);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : 0;
  }
};

INSTANTIATE_TEST_SUITE_P(SQLite, SQLiteStoreTest, ::testing::Values(kBackend),
                         control::storetest::BackendName);

TEST_P(SQLiteStoreTest, OpenCreatesTheSchemaOnce) {
  EXPECT_EQ(TempDir::Perm(path()), 0600u);
  EXPECT_EQ(TempDir::Perm(fs::path(path()).parent_path().string()), 0700u);
  auto raw = Raw(path());
  auto schema = [&] {
    return Strings(*raw,
                   "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE "
                   "'sqlite_autoindex%' ORDER BY type, name");
  };
  std::vector<std::string> want = {
      "index network_memberships_active_idx",
      "index network_memberships_device_id_idx",
      "index network_memberships_virtual_ip_unique",
      "index networks_join_proof_selector_unique",
      "index networks_name_unique",
      "table devices",
      "table endpoints",
      "table network_memberships",
      "table network_revisions",
      "table networks",
      "trigger network_revision_after_device_update",
      "trigger network_revision_after_endpoint_delete",
      "trigger network_revision_after_endpoint_insert",
      "trigger network_revision_after_endpoint_update",
      "trigger network_revision_after_membership_delete",
      "trigger network_revision_after_membership_insert",
      "trigger network_revision_after_membership_update",
      "trigger network_revision_after_network_insert",
      "trigger network_revision_after_network_update",
  };
  EXPECT_EQ(schema(), want);
  EXPECT_EQ(Strings(*raw, "PRAGMA user_version"), std::vector<std::string>{"2"});
  EXPECT_EQ(Strings(*raw, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});

  // Opening again keeps everything, data included; a network that lost its revision row gets
  // one back.
  control::Network net = MakeNetwork("home");
  ASSERT_TRUE(raw->Exec("DELETE FROM network_revisions"));
  auto again = Store::Open(path());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(schema(), want);
  EXPECT_EQ(*(*again)->NetworkByID(ctx_, net.ID), net);
  EXPECT_EQ(*(*again)->NetworkRevision(ctx_, net.ID), 1u);
}

// Setting up a new database is all or nothing: a first open that fails half way (here a view
// stands where the revision table goes) leaves no tables behind for the next open to refuse.
TEST(SQLiteOpenTest, FailedFirstOpenLeavesNoHalfSchema) {
  std::string path = storetesting::TempPath("new.sqlite");
  auto raw = Conn::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(raw);
  ASSERT_TRUE((*raw)->Exec("CREATE VIEW network_revisions AS SELECT 1 AS network_id"));
  ASSERT_FALSE(Store::Open(path));
  EXPECT_EQ(Strings(**raw, "SELECT COUNT(1) FROM sqlite_master WHERE type = 'table'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(Strings(**raw, "PRAGMA user_version"), std::vector<std::string>{"0"});
  ASSERT_TRUE((*raw)->Exec("DROP VIEW network_revisions"));
  auto s = Store::Open(path);
  EXPECT_TRUE(s) << s.error().message();
}

TEST(SQLiteOpenTest, RefusesOtherSchemas) {
  struct Case {
    std::string name;
    std::string setup;
    std::string message;
  } cases[] = {
      {"tables without a version", "CREATE TABLE devices (id TEXT)",
       "unsupported pre-RC2 SQLite schema; run a role-scoped fresh/reset before starting this "
       "server"},
      {"revisions without a version", "CREATE TABLE network_revisions (x)",
       "unsupported pre-RC2 SQLite schema; run a role-scoped fresh/reset before starting this "
       "server"},
      {"version 3", "PRAGMA user_version = 3", "unsupported SQLite schema version 3"},
      {"version 1", "PRAGMA user_version = 1", "unsupported SQLite schema version 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = storetesting::TempPath("old.sqlite");
    {
      auto raw = Conn::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(raw);
      ASSERT_TRUE((*raw)->Exec(c.setup));
    }
    auto s = Store::Open(path);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    // Nothing was added to the refused database.
    auto raw = Conn::Open(path, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(raw);
    EXPECT_EQ(Strings(**raw, "SELECT COUNT(1) FROM sqlite_master WHERE name = 'endpoints'"),
              std::vector<std::string>{"0"});
  }
  auto empty = Store::Open("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "sqlite store path is required");
}

// The first statement of an open may find the database locked, as when the server sets up a new
// database (the switch to WAL takes the file exclusively) while an admin command opens it: the
// open waits for the lock instead of failing with "database is locked".
TEST(SQLiteOpenTest, WaitsForALockHeldWhileItOpens) {
  LockWaitWatch watch;
  std::string path = storetesting::TempPath("starting.sqlite");
  auto other = Conn::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Exec("BEGIN EXCLUSIVE"));
  std::optional<Result<std::unique_ptr<Store>>> opened;
  std::thread opening([&] {
    opened = Store::Open(path);
    watch.Finished();
  });
  EXPECT_TRUE(watch.WaitForWaiter()) << "the open did not wait for the lock";
  ASSERT_TRUE((*other)->Exec("COMMIT"));
  opening.join();
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(*opened) << opened->error().message();
  EXPECT_TRUE((**opened)->Close());
  EXPECT_TRUE((*other)->Close());
}

// The revision moves with every change a peer could see, and only then.
TEST_P(SQLiteStoreTest, NetworkRevisionFollowsVisibleChanges) {
  control::Network net = MakeNetwork("home");
  control::Network other = MakeNetwork("other");
  control::Device a = Join(DeviceSpec("a"), net).Device;
  control::Device b = DeviceSpec("b");
  Join(b, net);
  using Op = std::function<bool()>;
  std::vector<control::Endpoint> eps = {{"192.0.2.1:1", "reported", At(1)},
                                        {"192.0.2.2:1", "observed", At(1)}};
  std::vector<control::Endpoint> same_later = {{"192.0.2.2:1", "observed", At(9)},
                                               {"192.0.2.1:1", "reported", At(9)}};
  std::vector<uint8_t> key = Key("rotated");
  std::string selector = *control::NetworkJoinProofSelector("home", key);
  struct Case {
    std::string name;
    Op op;
    int64_t raise;
  } cases[] = {
      {"endpoints set", [&] { return store().ReplaceEndpoints(ctx_, a.ID, eps).ok(); }, 2},
      {"same endpoints, other order and times",
       [&] { return store().ReplaceEndpoints(ctx_, a.ID, same_later).ok(); }, 0},
      {"one endpoint more",
       [&] {
         auto more = same_later;
         more.push_back({"192.0.2.3:1", "reported", At(9)});
         return store().ReplaceEndpoints(ctx_, a.ID, more).ok();
       },
       5},  // two rows deleted and three inserted: every row counts
      {"seen", [&] { return store().UpdateDeviceSeen(ctx_, a.ID, At(20)).ok(); }, 0},
      {"member limit",
       [&] { return store().UpdateNetworkMemberLimit(ctx_, net.ID, 10, At(21)).ok(); }, 0},
      {"join proof",
       [&] { return store().UpdateNetworkJoinProof(ctx_, net.ID, selector, key, At(22)).ok(); }, 0},
      {"same broadcast mode",
       [&] { return store().UpdateNetworkBroadcastMode(ctx_, net.ID, "filtered", At(23)).ok(); },
       0},
      {"broadcast mode",
       [&] { return store().UpdateNetworkBroadcastMode(ctx_, net.ID, "all", At(24)).ok(); }, 1},
      {"endpoint TTL",
       [&] { return store().UpdateNetworkEndpointTTL(ctx_, net.ID, 60, At(25)).ok(); }, 1},
      {"rename", [&] { return store().RenameNetwork(ctx_, net.ID, "house", At(26)).ok(); }, 1},
      {"device renamed", [&] { return store().RenameDevice(ctx_, a.ID, "a2").ok(); }, 1},
      {"rejoin with the same settings",
       [&] { return Join(b, net, true, At(27)).Device.ID == b.ID; }, 0},
      {"auto-connect off", [&] { return Join(b, net, false, At(28)).Device.ID == b.ID; }, 1},
      {"new member", [&] { return !Join(DeviceSpec("c"), net).Device.ID.empty(); }, 1},
      // Block: the blocked time, three endpoints deleted, the membership's state.
      {"block", [&] { return store().BlockDevice(ctx_, a.ID, At(30)).ok(); }, 5},
      {"leave", [&] { return store().DeleteNetworkMembership(ctx_, net.ID, b.ID).ok(); }, 1},
  };
  uint64_t rev = Revision(net);
  EXPECT_EQ(rev, 3u);  // created at 1, then two members
  EXPECT_EQ(Revision(other), 1u);
  for (const auto& c : cases) {
    ASSERT_TRUE(c.op()) << c.name;
    uint64_t now = Revision(net);
    EXPECT_EQ(static_cast<int64_t>(now - rev), c.raise) << c.name;
    rev = now;
  }
  EXPECT_EQ(Revision(other), 1u);

  EXPECT_TRUE(FailsWith(sqlite().NetworkRevision(ctx_, "nothing"), control::ErrNotFound));
  ASSERT_TRUE(store().DeleteNetwork(ctx_, net.ID));
  EXPECT_TRUE(FailsWith(sqlite().NetworkRevision(ctx_, net.ID), control::ErrNotFound));
  auto raw = Raw(path());
  EXPECT_EQ(Strings(*raw, "SELECT COUNT(1) FROM network_revisions"), std::vector<std::string>{"1"});

  // A negative counter, possible only behind the store's back, is refused.
  ASSERT_TRUE(raw->Exec("PRAGMA ignore_check_constraints = ON"));
  ASSERT_TRUE(raw->Exec("UPDATE network_revisions SET revision = -1"));
  auto negative = sqlite().NetworkRevision(ctx_, other.ID);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "network revision is invalid");
}

TEST_P(SQLiteStoreTest, EndpointOrdersAndDuplicates) {
  control::Network net = MakeNetwork("home");
  control::Device d = Join(DeviceSpec("dev"), net).Device;
  control::Device peer = Join(DeviceSpec("peer"), net).Device;
  control::Endpoint r2{"192.0.2.2:1", "reported", At(1)};
  control::Endpoint o9{"192.0.2.9:1", "observed", At(2)};
  control::Endpoint r9{"192.0.2.9:1", "reported", At(3)};
  control::Endpoint o1{"192.0.2.1:1", "observed", At(4)};
  ASSERT_TRUE(store().ReplaceEndpoints(ctx_, d.ID, {r2, o9, r9, o1}));

  // Endpoints: by source, then address.
  EXPECT_EQ(*store().Endpoints(ctx_, d.ID), (std::vector<control::Endpoint>{o1, o9, r2, r9}));
  // Listings: by address, then source.
  std::vector<control::Endpoint> listed = {o1, r2, o9, r9};
  auto peers = store().NetworkPeers(ctx_, peer.ID, net.ID);
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].Endpoints, listed);
  auto members = store().NetworkMembers(ctx_, net.ID);
  ASSERT_TRUE(members);
  EXPECT_EQ((*members)[0].Endpoints, listed);

  // The same address and source twice is refused as a whole; the stored list stays.
  auto dup = store().ReplaceEndpoints(ctx_, d.ID, {r2, r2});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("UNIQUE constraint failed"), std::string::npos)
      << dup.error().message();
  EXPECT_EQ(store().Endpoints(ctx_, d.ID)->size(), 4u);
}

// Every read validates its rows: a damaged row fails the operation instead of being returned.
TEST_P(SQLiteStoreTest, DamagedRowsFailReads) {
  struct Case {
    std::string name;
    std::string damage;
    std::function<Status(Store&)> read;
    const Error* named;
    std::string message;
  };
  control::Device d = DeviceSpec("dev");
  control::Device peer = DeviceSpec("peer");
  auto status = [](const auto& r) { return r ? OkStatus() : Status(r.error()); };
  std::string net_id;
  std::vector<Case> cases = {
      {"network selector", "UPDATE networks SET join_proof_selector = 'x' || join_proof_selector",
       [&](Store& s) { return status(s.Networks(ctx_)); }, &control::ErrInvalidNetworkJoinProof,
       ""},
      {"network policy", "UPDATE networks SET endpoint_ttl_seconds = 5",
       [&](Store& s) { return status(s.NetworkByID(ctx_, net_id)); },
       &control::ErrInvalidEndpointTTL, ""},
      {"network identifier", "UPDATE networks SET id = 'x'",
       [&](Store& s) { return status(s.Networks(ctx_)); }, &control::ErrNotFound, ""},
      {"device key", "UPDATE devices SET public_key = 'short' WHERE name = 'dev'",
       [&](Store& s) { return status(s.Devices(ctx_)); }, &identity::ErrInvalidPublicKey, ""},
      {"device identifier", "UPDATE devices SET id = 'x' || id WHERE name = 'dev'",
       [&](Store& s) { return status(s.Devices(ctx_)); }, &identity::ErrInvalidDeviceID, ""},
      {"device time", "UPDATE devices SET last_seen_at = 'yesterday' WHERE name = 'dev'",
       [&](Store& s) { return status(s.NetworkPeers(ctx_, peer.ID, net_id)); }, nullptr,
       "parsing time \"yesterday\": not an RFC 3339 time"},
      {"membership time", "UPDATE network_memberships SET joined_at = ''",
       [&](Store& s) { return status(s.NetworkMembership(ctx_, net_id, d.ID)); }, nullptr,
       "parsing time \"\": not an RFC 3339 time"},
      {"endpoint time", "UPDATE endpoints SET updated_at = 'now'",
       [&](Store& s) { return status(s.Endpoints(ctx_, d.ID)); }, nullptr,
       "parsing time \"now\": not an RFC 3339 time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each damage on a store of its own: a network with two members, one with an endpoint.
    std::string p = storetesting::TempPath("damaged.sqlite");
    auto opened = Store::Open(p);
    ASSERT_TRUE(opened);
    Store& s = **opened;
    control::Network net = s.CreateNetwork(ctx_, NetworkSpec("home")).value();
    net_id = net.ID;
    for (const auto& dev : {d, peer}) {
      ASSERT_TRUE(s.EnrollNetworkDevice(ctx_, dev, MembershipSpec(net)));
    }
    ASSERT_TRUE(s.ReplaceEndpoints(ctx_, d.ID, {{"192.0.2.1:1", "reported", At(1)}}));
    ASSERT_TRUE(c.read(s));

    auto raw = Raw(p);
    ASSERT_TRUE(raw->Exec("PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE(raw->Exec(c.damage));
    Status st = c.read(s);
    ASSERT_FALSE(st);
    if (c.named != nullptr) {
      EXPECT_TRUE(errors::Is(st.error(), *c.named)) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
}

// Whether two reads agree: equal records, or errors with equal texts.
template <typename T>
::testing::AssertionResult Same(const Result<T>& got, const Result<T>& want) {
  if (got.ok() != want.ok()) {
    return ::testing::AssertionFailure()
           << (got.ok() ? "found a record; want \"" + want.error().message() + "\""
                        : "got \"" + got.error().message() + "\"; want a record");
  }
  if (got.ok() ? *got == *want : got.error().message() == want.error().message()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "differs from a fresh read";
}

// The store keeps what a poll reads; whoever writes, this store's next reads must equal those of
// a store opened afresh on the same file.
TEST_P(SQLiteStoreTest, CachedReadsFollowEveryWrite) {
  auto other = Store::Open(path());
  ASSERT_TRUE(other) << other.error().message();
  struct Writer {
    std::string name;
    Store* store;
  };
  for (const Writer& writer : {Writer{"own", &sqlite()}, Writer{"other", other->get()}}) {
    SCOPED_TRACE(writer.name);
    Store& w = *writer.store;
    control::Network net = MakeNetwork("home-" + writer.name);
    control::Device a = Join(DeviceSpec("a", writer.name + "a"), net).Device;
    control::Device b = Join(DeviceSpec("b", writer.name + "b"), net).Device;
    auto membership = [&](const control::Device& d) {
      return sqlite().NetworkMembership(ctx_, net.ID, d.ID).value();
    };
    std::vector<control::Endpoint> eps = {{"192.0.2.1:1", "reported", At(1)}};
    struct Case {
      std::string name;
      std::function<bool()> op;
    } cases[] = {
        {"seen", [&] { return w.UpdateDeviceSeen(ctx_, a.ID, At(5)).ok(); }},
        {"presence",
         [&] {
           control::NetworkMembership m = membership(a);
           m.LastSeenAt = At(6);
           return w.UpsertNetworkMembership(ctx_, m).ok();
         }},
        {"auto-connect off",
         [&] {
           control::NetworkMembership m = membership(b);
           m.AutoConnect = false;
           return w.UpsertNetworkMembership(ctx_, m).ok();
         }},
        {"endpoints", [&] { return w.ReplaceEndpoints(ctx_, a.ID, eps).ok(); }},
        {"same endpoints later",
         [&] {
           return w.ReplaceEndpoints(ctx_, a.ID, {{eps[0].Addr, eps[0].Source, At(7)}}).ok();
         }},
        {"device renamed", [&] { return w.RenameDevice(ctx_, a.ID, "a2").ok(); }},
        {"network renamed",
         [&] { return w.RenameNetwork(ctx_, net.ID, "house-" + writer.name, At(8)).ok(); }},
        {"endpoint TTL", [&] { return w.UpdateNetworkEndpointTTL(ctx_, net.ID, 60, At(9)).ok(); }},
        {"member limit", [&] { return w.UpdateNetworkMemberLimit(ctx_, net.ID, 10, At(10)).ok(); }},
        {"new member",
         [&] {
           return w
               .EnrollNetworkDevice(ctx_, DeviceSpec("c", writer.name + "c"), MembershipSpec(net))
               .ok();
         }},
        {"block", [&] { return w.BlockDevice(ctx_, b.ID, At(11)).ok(); }},
        {"unblock", [&] { return w.UnblockDevice(ctx_, b.ID).ok(); }},
        {"leave", [&] { return w.DeleteNetworkMembership(ctx_, net.ID, a.ID).ok(); }},
        {"network deleted", [&] { return w.DeleteNetwork(ctx_, net.ID).ok(); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto check = [&](Store& s, Store& fresh) {
        const Context& read = ctx_;
        for (const control::Device& d : {a, b}) {
          EXPECT_TRUE(Same(s.DeviceByID(read, d.ID), fresh.DeviceByID(ctx_, d.ID))) << d.Name;
          EXPECT_TRUE(Same(s.NetworkMembership(read, net.ID, d.ID),
                           fresh.NetworkMembership(ctx_, net.ID, d.ID)))
              << d.Name;
        }
        EXPECT_TRUE(Same(s.NetworkByID(read, net.ID), fresh.NetworkByID(ctx_, net.ID)));
        EXPECT_TRUE(Same(s.NetworkRevision(read, net.ID), fresh.NetworkRevision(ctx_, net.ID)));
      };
      auto before = Store::Open(path());
      ASSERT_TRUE(before);
      check(sqlite(), **before);  // fills the cache
      ASSERT_TRUE(c.op());
      auto after = Store::Open(path());
      ASSERT_TRUE(after);
      check(sqlite(), **after);
    }
  }
}

TEST(ReadCacheTest, BoundsKeysAndVersions) {
  constexpr size_t kMax = ReadCache::Table<uint64_t>::kMaxEntries;
  ReadCache::Table<uint64_t> t;
  for (size_t i = 0; i < kMax; ++i) {
    t.Put(std::to_string(i), i);
  }
  ASSERT_EQ(t.Size(), kMax);
  t.Put("0", 7);  // replacing a record keeps the others
  EXPECT_EQ(t.Size(), kMax);
  ASSERT_NE(t.Find("0"), nullptr);
  EXPECT_EQ(*t.Find("0"), 7u);
  t.Put("new", 1);  // a full table starts over
  EXPECT_EQ(t.Size(), 1u);
  EXPECT_EQ(t.Find("1"), nullptr);
  EXPECT_NE(t.Find("new"), nullptr);

  EXPECT_NE(ReadCache::MembershipKey("ab", "c"), ReadCache::MembershipKey("a", "bc"));

  ReadCache c;
  c.Sync(1);
  c.revisions.Put("n", 2);
  c.Sync(1);
  EXPECT_NE(c.revisions.Find("n"), nullptr);
  c.Sync(2);
  EXPECT_EQ(c.revisions.Find("n"), nullptr);
}

TEST_P(SQLiteStoreTest, ContextStopsOperations) {
  control::Network net = MakeNetwork("home");
  Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  EXPECT_TRUE(FailsWith(store().NetworkByID(cancelled, net.ID), ErrContextCanceled));
  EXPECT_TRUE(
      FailsWith(store().EnrollNetworkDevice(cancelled, DeviceSpec("d"), MembershipSpec(net)),
                ErrContextCanceled));
  EXPECT_TRUE(store().NetworkMembers(ctx_, net.ID)->empty());

  // A statement that would never end on its own is stopped when the deadline passes.
  auto conn = Conn::Open(":memory:", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(conn);
  Context deadline = ctx_.WithDeadline(Time::Now().Add(Duration::Milliseconds(50)));
  (*conn)->SetContext(&deadline);
  auto endless = (*conn)->Exec(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  EXPECT_TRUE(FailsWith(endless, ErrDeadlineExceeded));
  (*conn)->SetContext(nullptr);
  EXPECT_TRUE((*conn)->Exec("SELECT 1"));

  // After Close, nothing runs.
  ASSERT_TRUE(sqlite().Close());
  auto closed = store().NetworkByID(ctx_, net.ID);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "sqlite store is closed");
}

TEST_P(SQLiteStoreTest, Backup) {
  control::Network net = MakeNetwork("home");
  control::Device d = Join(DeviceSpec("dev"), net).Device;
  std::string out = storetesting::TempPath("backups/new/copy.sqlite");
  ASSERT_TRUE(Backup(path(), out));
  EXPECT_EQ(TempDir::Perm(out), 0600u);
  EXPECT_EQ(TempDir::Perm(fs::path(out).parent_path().string()), 0700u);
  EXPECT_EQ(fs::directory_iterator(fs::path(out).parent_path())->path().filename(), "copy.sqlite");
  auto copy = Store::Open(out);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(*(*copy)->NetworkMembers(ctx_, net.ID), *store().NetworkMembers(ctx_, net.ID));
  EXPECT_EQ(*(*copy)->NetworkRevision(ctx_, net.ID), *sqlite().NetworkRevision(ctx_, net.ID));

  std::string existing = storetesting::TempPath("taken");
  std::ofstream(existing) << "keep me";
  std::string missing_store = storetesting::TempPath("no-such.sqlite");
  struct Case {
    std::string store_path, output, message;
  } cases[] = {
      {"", out, "sqlite store path is required"},
      {path(), "", "backup output path is required"},
      {path(), existing, "backup output already exists"},
      {path(), out, "backup output already exists"},
  };
  for (const auto& c : cases) {
    Status st = Backup(c.store_path, c.output);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
  }
  EXPECT_EQ(TempDir::Read(existing), "keep me");
  // A mistyped store path fails without leaving a database or a half backup behind.
  std::string nowhere = storetesting::TempPath("out/copy.sqlite");
  EXPECT_FALSE(Backup(missing_store, nowhere));
  EXPECT_FALSE(fs::exists(missing_store));
  EXPECT_TRUE(fs::is_empty(fs::path(nowhere).parent_path()));
}

// The network that the processes of a two-process test share.
control::Network sharedNetwork(const std::string& name) {
  control::Network net;
  net.ID = "sharedsharedsharedsharedsharedsharedsharedA";
  net.Name = name;
  net.JoinProofPublicKey = std::vector<uint8_t>(32, 1);
  net.JoinProofSelector = *control::NetworkJoinProofSelector(name, net.JoinProofPublicKey);
  return net;
}

// An administration process and a server process change one database at the same time; the
// busy timeout and the write-ahead log carry both, and no change is lost.
TEST(SQLiteTwoProcessTest, ConcurrentWritersLoseNothing) {
  constexpr int kSteps = 40;
  std::string path = storetesting::TempPath("shared.sqlite");
  control::Network net = sharedNetwork("shared");
  {
    auto s = Store::Open(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->CreateNetwork(Context(), net));
  }
  auto device = [](int i) {
    control::Device d;
    d.Name = "d" + std::to_string(i);
    d.PublicKey = std::vector<uint8_t>(32, static_cast<uint8_t>(i + 10));
    d.ID = *identity::DeriveDeviceID(d.PublicKey);
    return d;
  };
  auto admin = [&]() -> int {
    auto s = Store::Open(path);
    if (!s) {
      return 2;
    }
    Context ctx;
    for (int i = 0; i < kSteps; ++i) {
      control::Network n;
      n.ID = std::string(42, 'a' + static_cast<char>(i % 26)) + std::to_string(i % 10);
      n.Name = "admin-" + std::to_string(i);
      n.JoinProofPublicKey = std::vector<uint8_t>(32, 2);
      n.JoinProofSelector = *control::NetworkJoinProofSelector(n.Name, n.JoinProofPublicKey);
      if (!(*s)->CreateNetwork(ctx, n) ||
          !(*s)->UpdateNetworkEndpointTTL(ctx, net.ID, 10 + i, Time())) {
        return 3;
      }
    }
    return 0;
  };
  auto server = [&]() -> int {
    auto s = Store::Open(path);
    if (!s) {
      return 2;
    }
    Context ctx;
    for (int i = 0; i < kSteps; ++i) {
      control::NetworkMembership m;
      m.NetworkID = net.ID;
      m.AutoConnect = true;
      control::Device d = device(i);
      if (!(*s)->EnrollNetworkDevice(ctx, d, m) ||
          !(*s)->ReplaceEndpoints(ctx, d.ID,
                                  {{"192.0.2.1:" + std::to_string(i), "reported", Time()}}) ||
          !(*s)->NetworkPeers(ctx, d.ID, net.ID) || !(*s)->UpdateDeviceSeen(ctx, d.ID, Time())) {
        return 3;
      }
    }
    return 0;
  };
  std::vector<pid_t> children;
  for (const std::function<int()>& work :
       {std::function<int()>(admin), std::function<int()>(server)}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::_exit(work());
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  auto s = Store::Open(path);
  ASSERT_TRUE(s);
  Context ctx;
  EXPECT_EQ((*s)->Networks(ctx)->size(), kSteps + 1u);
  auto members = (*s)->NetworkMembers(ctx, net.ID);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), static_cast<size_t>(kSteps));
  for (const auto& p : *members) {
    EXPECT_EQ(p.Endpoints.size(), 1u) << p.Device.Name;
  }
  EXPECT_EQ((*s)->NetworkByID(ctx, net.ID)->EndpointTTLSeconds, 10 + kSteps - 1);
  // Created at 1; every join, endpoint report and TTL change raised it once.
  EXPECT_EQ(*(*s)->NetworkRevision(ctx, net.ID), 1u + 3 * kSteps);
}

// A rename makes the selector from the name it sets and the join key it reads. The key may change
// in another process meanwhile (the admin command): read and write must be one transaction, or
// the row ends with a selector that matches neither, and the network can no longer be read.
TEST(SQLiteTwoProcessTest, RenameReadsTheKeyItSignsWithUnderItsLock) {
  LockWaitWatch watch;
  std::string path = storetesting::TempPath("shared.sqlite");
  control::Network net = sharedNetwork("alpha");
  auto s = Store::Open(path);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->CreateNetwork(Context(), net));

  // The other process holds the write lock while the rename starts, then changes the key.
  auto other = Raw(path);
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));
  std::thread rename([&] {
    EXPECT_TRUE((*s)->RenameNetwork(Context(), net.ID, "beta", Time()));
    watch.Finished();
  });
  EXPECT_TRUE(watch.WaitForWaiter()) << "the rename did not wait for the lock";
  std::vector<uint8_t> key(32, 2);
  ASSERT_TRUE(other->Exec(
      "UPDATE networks SET join_proof_public_key = ?, join_proof_selector = ? WHERE id = ?",
      {*identity::EncodePublicKey(key), *control::NetworkJoinProofSelector("alpha", key), net.ID}));
  ASSERT_TRUE(other->Exec("COMMIT"));
  rename.join();

  auto renamed = (*s)->NetworkByID(Context(), net.ID);
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->Name, "beta");
  EXPECT_EQ(renamed->JoinProofPublicKey, key);
}

// A membership update reads and writes in one transaction: the admin command removing the
// membership in between (here while the update waits for the write lock) is not undone.
TEST(SQLiteTwoProcessTest, MembershipUpdateReadsUnderItsLock) {
  LockWaitWatch watch;
  std::string path = storetesting::TempPath("shared-update.sqlite");
  control::Network net = sharedNetwork("alpha");
  auto s = Store::Open(path);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->CreateNetwork(Context(), net));
  control::Device d;
  d.Name = "laptop";
  d.PublicKey = std::vector<uint8_t>(32, 7);
  d.ID = *identity::DeriveDeviceID(d.PublicKey);
  control::NetworkMembership m;
  m.NetworkID = net.ID;
  m.AutoConnect = true;
  ASSERT_TRUE((*s)->EnrollNetworkDevice(Context(), d, m));

  auto other = Raw(path);
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));
  std::optional<Result<control::NetworkMembership>> updated;
  std::thread update([&] {
    updated = (*s)->UpdateNetworkMembership(Context(), net.ID, d.ID,
                                            [](control::NetworkMembership& stored) -> Result<bool> {
                                              stored.AutoConnect = false;
                                              return true;
                                            });
    watch.Finished();
  });
  EXPECT_TRUE(watch.WaitForWaiter()) << "the update did not wait for the lock";
  EXPECT_TRUE(other->Exec("DELETE FROM network_memberships WHERE network_id = ? AND device_id = ?",
                          {net.ID, d.ID}));
  EXPECT_TRUE(other->Exec("COMMIT"));
  update.join();

  ASSERT_TRUE(updated.has_value());
  ASSERT_FALSE(updated->ok());
  EXPECT_TRUE(errors::Is(updated->error(), control::ErrNotFound)) << updated->error().message();
  auto left = (*s)->NetworkMembership(Context(), net.ID, d.ID);
  ASSERT_FALSE(left);
  EXPECT_TRUE(errors::Is(left.error(), control::ErrNotFound));

  // Without the other process: the change is written, or left out when it says so, and its
  // error is the call's.
  ASSERT_TRUE((*s)->EnrollNetworkDevice(Context(), d, m));
  m.DeviceID = d.ID;
  struct Case {
    std::string name;
    Result<bool> answer;
    bool auto_connect;  // stored afterwards
  };
  const Case cases[] = {
      {"written", true, false},
      {"left as read", false, true},
      {"refused", Result<bool>(control::ErrForbidden), true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE((*s)->UpsertNetworkMembership(Context(), m)) << c.name;
    auto got = (*s)->UpdateNetworkMembership(
        Context(), net.ID, d.ID, [&](control::NetworkMembership& stored) -> Result<bool> {
          stored.AutoConnect = false;
          return c.answer;
        });
    EXPECT_EQ(got.ok(), c.answer.ok()) << c.name;
    if (got.ok()) {
      EXPECT_EQ(got->AutoConnect, c.auto_connect) << c.name;
    } else {
      EXPECT_TRUE(errors::Is(got.error(), control::ErrForbidden)) << c.name;
    }
    EXPECT_EQ((*s)->NetworkMembership(Context(), net.ID, d.ID)->AutoConnect, c.auto_connect)
        << c.name;
  }
}

// An enrolment takes the write lock before it reads: while another process writes, it waits, and
// then decides on what that process committed. A deferred transaction would read the state from
// before, then fail (or, with other timing, act on it) when it came to write.
TEST(SQLiteTwoProcessTest, EnrolmentWaitsAndSeesTheCommitBeforeIt) {
  LockWaitWatch watch;
  std::string path = storetesting::TempPath("shared-enrol.sqlite");
  control::Network net = sharedNetwork("alpha");
  auto s = Store::Open(path);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->CreateNetwork(Context(), net));
  auto device = [](uint8_t key) {
    control::Device d;
    d.Name = "d" + std::to_string(key);
    d.PublicKey = std::vector<uint8_t>(32, key);
    d.ID = *identity::DeriveDeviceID(d.PublicKey);
    return d;
  };
  control::NetworkMembership m;
  m.NetworkID = net.ID;
  m.AutoConnect = true;
  ASSERT_TRUE((*s)->EnrollNetworkDevice(Context(), device(1), m));

  // The other process holds the write lock while the enrolment starts, and fills the network.
  auto other = Raw(path);
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(other->Exec("UPDATE networks SET member_limit = 1 WHERE id = ?", {net.ID}));
  std::optional<Result<control::Enrollment>> enrolled;
  std::thread enrolling([&] {
    enrolled = (*s)->EnrollNetworkDevice(Context(), device(2), m);
    watch.Finished();
  });
  EXPECT_TRUE(watch.WaitForWaiter()) << "the enrolment did not wait for the write lock";
  ASSERT_TRUE(other->Exec("COMMIT"));
  enrolling.join();

  ASSERT_TRUE(enrolled.has_value());
  ASSERT_FALSE(enrolled->ok()) << "enrolled past the member limit";
  EXPECT_TRUE(errors::Is(enrolled->error(), control::ErrNetworkMemberLimitReached))
      << enrolled->error().message();
  EXPECT_EQ((*s)->NetworkMembers(Context(), net.ID)->size(), 1u);
  EXPECT_TRUE(other->Close());
  EXPECT_TRUE((*s)->Close());
}

}  // namespace
}  // namespace corvanlink::sqlitestore
