// The batched presence path: the writer, the overlay of pending times on the handler's reads,
// and what a flush leaves of changes made between a refresh and the flush.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/testing/temp_dir.h"
#include "server/internal/control/errors.h"
#include "server/internal/control/network_join_proof.h"
#include "server/internal/control/network_policy.h"
#include "server/internal/control/presence_writer.h"
#include "server/internal/httpapi/testing.h"
#include "server/internal/sqlitestore/sqlitestore.h"

namespace corvanlink::httpapi {
namespace {

namespace json = boost::json;
using control::PresenceUpdate;
using testing::Fixture;
using testing::ParseBody;
using testing::TestDevice;

std::string networkBody(const control::Network& n) {
  return json::serialize(json::object{{"networkId", n.ID}});
}

std::string endpointsBody(const std::vector<std::string>& addrs) {
  json::array a;
  for (const std::string& addr : addrs) {
    a.push_back(json::object{{"addr", addr}});
  }
  return json::serialize(json::object{{"endpoints", a}});
}

std::vector<control::Endpoint> storedEndpoints(control::Store& s, const std::string& device_id) {
  auto got = s.Endpoints(Context(), device_id);
  EXPECT_TRUE(got.ok()) << got.error().message();
  return got.ok() ? *got : std::vector<control::Endpoint>{};
}

// Records every WritePresence it passes on and can fail the next ones.
class recordingStore final : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  std::vector<std::vector<PresenceUpdate>> writes;
  int fail_next = 0;
  // Runs before each write is passed on.
  std::function<void()> on_write;

  Status WritePresence(const Context& ctx, std::span<const PresenceUpdate> updates) override {
    writes.emplace_back(updates.begin(), updates.end());
    if (on_write) {
      on_write();
    }
    if (fail_next > 0) {
      --fail_next;
      return NewError("disk I/O error");
    }
    return ForwardingStore::WritePresence(ctx, updates);
  }
};

// The records that the log file holds, one JSON object per line.
std::vector<json::object> logLines(std::FILE* f) {
  std::rewind(f);
  std::vector<json::object> out;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    out.push_back(json::parse(line).as_object());
  }
  return out;
}

// A memory store with a device in a network, and a writer over it that records its writes.
struct writerSetup {
  writerSetup() {
    control::Network office;
    office.ID = *control::NewNetworkID();
    office.Name = "office";
    office.JoinProofPublicKey = std::vector<uint8_t>(32, 1);
    office.JoinProofSelector =
        *control::NetworkJoinProofSelector(office.Name, office.JoinProofPublicKey);
    net = *mem->CreateNetwork(ctx, office);
    control::Device d;
    d.Name = "laptop";
    d.PublicKey = std::vector<uint8_t>(32, 7);
    d.ID = *identity::DeriveDeviceID(d.PublicKey);
    control::NetworkMembership m;
    m.NetworkID = net.ID;
    m.State = control::kMembershipStateActive;
    m.AutoConnect = true;
    auto e = mem->EnrollNetworkDevice(ctx, d, m);
    EXPECT_TRUE(e.ok()) << e.error().message();
    device = e->Device;
    EXPECT_TRUE(mem->ReplaceEndpoints(ctx, device.ID, {{"10.0.0.1:1", "reported", T(0)}}).ok());
  }
  ~writerSetup() { (void)std::fclose(log_file); }

  static Time T(int64_t seconds) {
    return Time::Date(2026, 3, 1, 12, 0, 0, 0).Add(Duration::Seconds(seconds));
  }

  Context ctx;
  std::unique_ptr<control::MemoryStore> mem = control::NewMemoryStore();
  recordingStore store{mem.get()};
  std::FILE* log_file = std::tmpfile();
  log::Logger logger{fileno(log_file)};
  control::PresenceWriter writer{&store, &logger};
  control::Network net;
  control::Device device;
};

TEST(PresenceWriterTest, FlushWritesEachRecordOnceWithItsLatestTime) {
  writerSetup s;
  const std::string& id = s.device.ID;
  s.writer.DeviceSeen(id, s.T(20));
  s.writer.DeviceSeen(id, s.T(30));
  s.writer.DeviceSeen(id, s.T(25));
  s.writer.MembershipSeen(s.net.ID, id, s.T(30));
  s.writer.EndpointsSeen(id, {{"10.0.0.1:1", "reported", s.T(30)}});
  EXPECT_EQ(s.writer.Pending(), 3u);
  ASSERT_TRUE(s.writer.Flush(s.ctx).ok());
  ASSERT_EQ(s.store.writes.size(), 1u);
  EXPECT_EQ(s.store.writes[0].size(), 3u);
  for (const PresenceUpdate& u : s.store.writes[0]) {
    EXPECT_EQ(u.At, s.T(30)) << static_cast<int>(u.Of);
  }
  EXPECT_EQ(s.mem->DeviceByID(s.ctx, id)->LastSeenAt, s.T(30));
  EXPECT_EQ(s.mem->NetworkMembership(s.ctx, s.net.ID, id)->LastSeenAt, s.T(30));
  EXPECT_EQ(s.mem->Endpoints(s.ctx, id)->at(0).UpdatedAt, s.T(30));
  // Nothing pending: no transaction at all.
  EXPECT_EQ(s.writer.Pending(), 0u);
  ASSERT_TRUE(s.writer.Flush(s.ctx).ok());
  EXPECT_EQ(s.store.writes.size(), 1u);
}

// While a flush writes, its times are still shown: a request in between must not find its
// presence due again and queue a second write.
TEST(PresenceWriterTest, TimesBeingWrittenStayVisible) {
  writerSetup s;
  s.writer.DeviceSeen(s.device.ID, s.T(30));
  std::optional<Time> seen_during;
  s.store.on_write = [&] {
    control::Device d = *s.mem->DeviceByID(s.ctx, s.device.ID);
    s.writer.Overlay(d);
    seen_during = d.LastSeenAt;
  };
  ASSERT_TRUE(s.writer.Flush(s.ctx).ok());
  EXPECT_EQ(seen_during, s.T(30));
}

TEST(PresenceWriterTest, FailedFlushIsLoggedAndRetried) {
  writerSetup s;
  s.store.fail_next = 2;
  s.writer.DeviceSeen(s.device.ID, s.T(20));
  EXPECT_FALSE(s.writer.Flush(s.ctx).ok());
  // A later time queued meanwhile replaces the kept one.
  s.writer.DeviceSeen(s.device.ID, s.T(40));
  control::Device d = *s.mem->DeviceByID(s.ctx, s.device.ID);
  s.writer.Overlay(d);
  EXPECT_EQ(d.LastSeenAt, s.T(40));
  EXPECT_FALSE(s.writer.Flush(s.ctx).ok());
  ASSERT_TRUE(s.writer.Flush(s.ctx).ok());
  ASSERT_EQ(s.store.writes.size(), 3u);
  EXPECT_EQ(s.store.writes[2].size(), 1u);
  EXPECT_EQ(s.mem->DeviceByID(s.ctx, s.device.ID)->LastSeenAt, s.T(40));

  // The second failure came within a minute of the first: one line.
  std::vector<json::object> lines = logLines(s.log_file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("msg").as_string(), "presence flush failed");
  EXPECT_EQ(lines[0].at("level").as_string(), "ERROR");
  EXPECT_EQ(lines[0].at("error").as_string(), "disk I/O error");
  EXPECT_EQ(lines[0].at("updates").as_int64(), 1);
}

TEST(PresenceWriterTest, StopFlushesWhatIsPending) {
  writerSetup s;
  // Far longer than the test: only Stop can write.
  s.writer.Start(Duration::Hours(1));
  s.writer.MembershipSeen(s.net.ID, s.device.ID, s.T(20));
  ASSERT_TRUE(s.writer.Stop().ok());
  EXPECT_EQ(s.mem->NetworkMembership(s.ctx, s.net.ID, s.device.ID)->LastSeenAt, s.T(20));
  EXPECT_EQ(s.writer.Pending(), 0u);
}

// A server whose presence goes through a writer, over a memory or a SQLite store; "admin" is
// another handle on the same records (for SQLite another connection, as another process has).
struct batchedServer {
  explicit batchedServer(bool sqlite) {
    if (sqlite) {
      db = std::move(*sqlitestore::Store::Open(dir.Path("state.db")));
      admin_db = std::move(*sqlitestore::Store::Open(dir.Path("state.db")));
      backing = db.get();
      admin = admin_db.get();
    } else {
      mem = control::NewMemoryStore();
      backing = mem.get();
      admin = mem.get();
    }
    writer = std::make_unique<control::PresenceWriter>(backing, nullptr);
    f = std::make_unique<Fixture>(Options{.Presence = writer.get()}, false, backing);
  }

  corvanlink::testing::TempDir dir;
  std::unique_ptr<control::MemoryStore> mem;
  std::unique_ptr<sqlitestore::Store> db;
  std::unique_ptr<sqlitestore::Store> admin_db;
  control::Store* backing = nullptr;
  control::Store* admin = nullptr;
  std::unique_ptr<control::PresenceWriter> writer;
  std::unique_ptr<Fixture> f;
};

TEST(BatchedPresenceTest, RefreshIsPendingUntilFlushAndShownAtOnce) {
  batchedServer b(false);
  Fixture& f = *b.f;
  control::Network n = f.CreateNetwork("office");
  TestDevice d = f.Join(n);
  const Time joined = b.mem->DeviceByID(Context(), d.id)->LastSeenAt;
  f.clock.Advance(Duration::Seconds(20));
  const Time at = f.clock.Now().Truncate(Duration::Microseconds(1));

  auto me = f.Send(d, "GET", "/v1/me");
  EXPECT_EQ(std::string(ParseBody(*me).at("device").at("lastSeenAt").as_string()),
            at.FormatRFC3339Nano());
  ASSERT_EQ(f.Send(d, "POST", "/v1/networks/peers", networkBody(n))->status(), 200);
  // The listing shows the membership's pending time.
  auto listed = ParseBody(*f.Send(d, "GET", "/v1/networks"));
  EXPECT_EQ(std::string(listed.at("networks").at(0).at("membership").at("lastSeenAt").as_string()),
            at.FormatRFC3339Nano());
  EXPECT_EQ(b.mem->DeviceByID(Context(), d.id)->LastSeenAt, joined);
  // The later requests found both refreshes pending and queued nothing more.
  EXPECT_EQ(b.writer->Pending(), 2u);

  ASSERT_TRUE(b.writer->Flush(Context()).ok());
  EXPECT_EQ(b.mem->DeviceByID(Context(), d.id)->LastSeenAt, at);
  EXPECT_EQ(b.mem->NetworkMembership(Context(), n.ID, d.id)->LastSeenAt, at);
  EXPECT_EQ(b.writer->Pending(), 0u);
}

// A change between a poll's refresh and the flush stays as the change left it.
TEST(BatchedPresenceTest, ChangesBeforeTheFlushStay) {
  struct Env {
    Fixture& f;
    control::Store& admin;
    const control::Network& n;
    TestDevice& d;
  };
  struct Case {
    std::string name;
    std::function<void(Env&)> change;
    // Checks the stored membership afterwards; none: it is gone.
    std::function<void(const control::NetworkMembership&, Time refreshed)> check;
    bool device_time_written;
  };
  const Case cases[] = {
      {"blocked by the admin",
       [](Env& e) { ASSERT_TRUE(e.admin.BlockDevice(Context(), e.d.id, e.f.clock.Now()).ok()); },
       [](const control::NetworkMembership& m, Time refreshed) {
         EXPECT_EQ(m.State, control::kMembershipStateBlocked);
         EXPECT_FALSE(m.AutoConnect);
         EXPECT_TRUE(m.LastSeenAt.Before(refreshed));
       },
       false},
      {"removed by the admin",
       [](Env& e) { ASSERT_TRUE(e.admin.DeleteNetworkMembership(Context(), e.n.ID, e.d.id).ok()); },
       nullptr, true},
      {"disconnected by the device",
       [](Env& e) {
         ASSERT_EQ(e.f.Send(e.d, "POST", "/v1/networks/disconnect", networkBody(e.n))->status(),
                   200);
       },
       [](const control::NetworkMembership& m, Time refreshed) {
         EXPECT_FALSE(m.AutoConnect);
         EXPECT_EQ(m.LastSeenAt, refreshed);
       },
       true},
      {"removed and re-joined",
       [](Env& e) {
         ASSERT_TRUE(e.admin.DeleteNetworkMembership(Context(), e.n.ID, e.d.id).ok());
         ASSERT_EQ(e.f.JoinRequest(e.n, e.d)->status(), 201);
       },
       [](const control::NetworkMembership& m, Time refreshed) {
         EXPECT_EQ(m.State, control::kMembershipStateActive);
         EXPECT_EQ(m.LastSeenAt, refreshed);
       },
       true},
  };
  for (bool sqlite : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(sqlite ? "sqlite: " : "memory: ") + c.name);
      batchedServer b(sqlite);
      Fixture& f = *b.f;
      control::Network n = f.CreateNetwork("office");
      // A second network keeps the device when its office membership goes.
      control::Network lab = f.CreateNetwork("lab");
      TestDevice d = f.Join(n);
      ASSERT_EQ(f.JoinRequest(lab, d)->status(), 201);
      f.clock.Advance(Duration::Seconds(20));
      const Time refreshed = f.clock.Now().Truncate(Duration::Microseconds(1));
      ASSERT_EQ(f.Send(d, "POST", "/v1/networks/peers", networkBody(n))->status(), 200);
      ASSERT_EQ(b.writer->Pending(), 2u);

      Env env{f, *b.admin, n, d};
      ASSERT_NO_FATAL_FAILURE(c.change(env));
      ASSERT_TRUE(b.writer->Flush(Context()).ok());

      auto m = b.admin->NetworkMembership(Context(), n.ID, d.id);
      if (c.check == nullptr) {
        ASSERT_FALSE(m.ok());
        EXPECT_TRUE(errors::Is(m.error(), control::ErrNotFound));
      } else if (m.ok()) {
        c.check(*m, refreshed);
      } else {
        // A blocked device's membership is refused by this read: the listing shows it.
        auto members = b.admin->NetworkMembers(Context(), n.ID);
        ASSERT_TRUE(members.ok());
        ASSERT_EQ(members->size(), 1u);
        c.check(members->at(0).Membership, refreshed);
      }
      control::Device stored = *b.admin->DeviceByID(Context(), d.id);
      EXPECT_EQ(stored.LastSeenAt == refreshed, c.device_time_written);
    }
  }
}

TEST(BatchedPresenceTest, RepeatedEndpointReportOnlyRefreshesTimes) {
  batchedServer b(false);
  Fixture& f = *b.f;
  control::Network n = f.CreateNetwork("office");
  TestDevice d = f.Join(n);
  TestDevice peer = f.Join(n, "peer");
  const std::vector<std::string> list = {"10.0.0.1:1", "192.168.1.2:2"};
  ASSERT_EQ(f.Send(d, "PUT", "/v1/endpoints", endpointsBody(list))->status(), 204);
  const Time reported = f.clock.Now();
  // A first report is a change: stored at once.
  EXPECT_EQ(storedEndpoints(*b.mem, d.id).size(), 2u);

  // Repeated before the endpoint TTL (45 s) runs out; after it has run out for the first report,
  // the peer still gets the endpoints, from the repeat's pending times.
  f.clock.Advance(Duration::Seconds(40));
  ASSERT_EQ(f.Send(d, "PUT", "/v1/endpoints", endpointsBody(list))->status(), 204);
  const Time repeated = f.clock.Now();
  f.clock.Advance(Duration::Seconds(10));
  for (const control::Endpoint& e : storedEndpoints(*b.mem, d.id)) {
    EXPECT_EQ(e.UpdatedAt, reported) << e.Addr;
  }
  auto peers = ParseBody(*f.Send(peer, "POST", "/v1/networks/peers", networkBody(n)));
  ASSERT_EQ(peers.at("peers").as_array().size(), 1u);
  EXPECT_EQ(peers.at("peers").at(0).at("endpoints").as_array().size(), 2u);
  ASSERT_TRUE(b.writer->Flush(Context()).ok());
  for (const control::Endpoint& e : storedEndpoints(*b.mem, d.id)) {
    EXPECT_EQ(e.UpdatedAt, repeated) << e.Addr;
  }

  // Another order, or another list, is a change: stored at once.
  f.clock.Advance(Duration::Seconds(5));
  const std::vector<std::string> reordered = {"192.168.1.2:2", "10.0.0.1:1"};
  ASSERT_EQ(f.Send(d, "PUT", "/v1/endpoints", endpointsBody(reordered))->status(), 204);
  std::vector<std::string> stored;
  for (const control::Endpoint& e : storedEndpoints(*b.mem, d.id)) {
    stored.push_back(e.Addr);
    EXPECT_EQ(e.UpdatedAt, f.clock.Now()) << e.Addr;
  }
  EXPECT_EQ(stored, reordered);
}

}  // namespace
}  // namespace corvanlink::httpapi
