// Store failure drills on the real server: killed in the middle of a burst of changes, the disk
// full under a save, and the SQLite file locked by another process past the busy time-out. Each
// checks that what the server answered as done survives, and that what it refused left nothing
// behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "client/proof.h"
#include "tests/apiclient/apiclient.h"
#include "tests/server_process/control_plane.h"

namespace corvanlink::e2e {
namespace {

namespace json = boost::json;
using apiclient::Connection;
using apiclient::Device;
using apiclient::Response;

constexpr std::string_view kNetwork = "drills";
constexpr std::string_view kSecret = "drill join secret, long enough to pass";

// Rate limits out of the way: the drills send bursts from one address.
const std::vector<std::string> kUnlimited = {
    "CORVANLINK_API_INGRESS_RATE_LIMIT_MAX=1000000",
    "CORVANLINK_API_DEVICE_RATE_LIMIT_MAX=1000000",
    "CORVANLINK_API_AUTH_RATE_LIMIT_MAX=1000000",
};

// The join key pair is slow to derive (600 000 PBKDF2 rounds): once per process.
const requestproof::JoinKeyPair& JoinKey() {
  static const requestproof::JoinKeyPair pair = *client::DeriveJoinKeyPair(kNetwork, kSecret);
  return pair;
}

std::string EndpointsBody(const std::string& addr) {
  return json::serialize(json::object{{"endpoints", json::array{json::object{{"addr", addr}}}}});
}

// What the server answered as done for one device.
struct Enrolled {
  crypto::Ed25519PrivateKey key;
  std::string id;
  std::string endpoint;  // empty unless its endpoint report was answered 204
};

// The parsed log records of the server with the given message.
std::vector<json::object> Records(ChildProcess& server, std::string_view msg) {
  std::vector<json::object> out;
  for (const std::string& line : server.StdoutLines()) {
    json::value v = json::parse(line);
    if (v.is_object() && v.as_object().contains("msg") && v.at("msg").as_string() == msg) {
      out.push_back(v.as_object());
    }
  }
  return out;
}

class StoreDrill : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { plane_ = std::make_unique<ControlPlane>(GetParam()); }

  // Creates the network and starts the server over plain HTTP.
  void CreateAndStart() {
    ASSERT_EQ(plane_->CreateNetwork(std::string(kNetwork), std::string(kSecret)), "");
    ASSERT_EQ(plane_->Start(/*tls=*/false, kUnlimited), "");
  }

  // A new device joined, with a session; nullopt when either was refused.
  std::optional<Enrolled> Enrol(Connection& conn, const std::string& name) {
    Device d(conn);
    Result<Response> joined = d.Join(JoinKey(), kNetwork, name);
    if (!joined.ok() || joined->status != 201) {
      return std::nullopt;
    }
    network_id_ = std::string(json::parse(joined->body).at("network").at("id").as_string());
    return Enrolled{d.key(), d.id(), ""};
  }

  // After a restart: every enrolled device opens a session, and one listing of peers shows each
  // of them with exactly the endpoint it was answered for.
  void ExpectAllPresent(const std::vector<Enrolled>& enrolled) {
    ASSERT_FALSE(enrolled.empty());
    Connection conn(plane_->base(), false);
    std::vector<std::unique_ptr<Device>> devices;
    for (const Enrolled& e : enrolled) {
      devices.push_back(std::make_unique<Device>(conn, e.key));
      Result<Response> s = devices.back()->OpenSession();
      ASSERT_TRUE(s.ok());
      EXPECT_EQ(s->status, 201) << "device " << e.id << " lost";
    }
    Result<Response> peers = devices[0]->Call(
        "POST", "/v1/networks/peers", json::serialize(json::object{{"networkId", network_id_}}));
    ASSERT_TRUE(peers.ok());
    ASSERT_EQ(peers->status, 200);
    std::map<std::string, std::vector<std::string>> listed;
    const json::value listing = json::parse(peers->body);
    for (const json::value& p : listing.at("peers").as_array()) {
      auto& eps = listed[std::string(p.at("device").at("id").as_string())];
      for (const json::value& ep : p.at("endpoints").as_array()) {
        eps.emplace_back(ep.at("addr").as_string());
      }
    }
    for (size_t i = 1; i < enrolled.size(); ++i) {
      const Enrolled& e = enrolled[i];
      ASSERT_TRUE(listed.contains(e.id)) << "membership of " << e.id << " lost";
      if (!e.endpoint.empty()) {
        EXPECT_EQ(listed[e.id], std::vector<std::string>{e.endpoint}) << e.id;
      }
    }
  }

  // SQLite's own check of the file, with the server stopped.
  void ExpectSQLiteIntact() {
    if (GetParam() != "sqlite") {
      return;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(plane_->store_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  std::unique_ptr<ControlPlane> plane_;
  std::string network_id_;
};

// Killed with SIGKILL while joins and endpoint reports pour in from several clients: after the
// restart every answered join and report is there.
TEST_P(StoreDrill, KilledDuringABurstLosesNoAnsweredChange) {
  CreateAndStart();
  constexpr int kClients = 6;
  std::mutex mu;
  std::vector<Enrolled> enrolled;
  // Each round kills the server after a different number of answered changes, so that the kill
  // lands at different points of the stream; what every round answered must survive them all.
  for (int kill_after : {40, 90, 150}) {
    std::atomic<int> answered{0};
    std::atomic<int> running{kClients};
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        Connection conn(plane_->base(), false);
        for (int i = 0;; ++i) {
          std::optional<Enrolled> e = Enrol(conn, "burst-" + std::to_string(kill_after) + "-" +
                                                      std::to_string(c) + "-" + std::to_string(i));
          if (!e) {
            break;
          }
          ++answered;
          size_t slot;
          {
            std::lock_guard lock(mu);
            enrolled.push_back(*e);
            slot = enrolled.size() - 1;
          }
          Device d(conn, e->key);
          if (!d.OpenSession().ok() || d.token().empty()) {
            break;
          }
          std::string addr =
              "192.168." + std::to_string(c) + "." + std::to_string(i % 250 + 1) + ":4000";
          Result<Response> r = d.Call("PUT", "/v1/endpoints", EndpointsBody(addr));
          if (!r.ok() || r->status != 204) {
            break;
          }
          ++answered;
          std::lock_guard lock(mu);
          enrolled[slot].endpoint = addr;
        }
        --running;
      });
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answered.load() < kill_after && running.load() == kClients &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(Millis(1));
    }
    plane_->Kill();
    for (auto& t : clients) {
      t.join();
    }
    ASSERT_GE(answered.load(), kill_after) << "the burst stopped before the kill";
    std::printf("%s: killed after %d answered changes; %zu devices answered so far\n",
                GetParam().c_str(), answered.load(), enrolled.size());

    ExpectSQLiteIntact();
    ASSERT_EQ(plane_->Start(false, kUnlimited), "");
    ExpectAllPresent(enrolled);
  }
  ASSERT_EQ(plane_->Stop(), 0);
  ExpectSQLiteIntact();
}

// The store on a small file system that fills up: the change that no longer fits is refused
// with 500, reads go on, nothing saved before is lost, and changes work again once there is room.
TEST_P(StoreDrill, DiskFullRefusesTheChangeAndKeepsServing) {
  // The small file system is mounted inside the fixture's directory, which outlives it.
  std::unique_ptr<ControlPlane> outer = std::move(plane_);
  std::string mnt = outer->dir() + "/small";
  std::filesystem::create_directory(mnt);
  if (::geteuid() != 0 || ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  plane_ = std::make_unique<ControlPlane>(GetParam(), mnt);
  CreateAndStart();

  Connection conn(plane_->base(), false);
  std::vector<Enrolled> enrolled;
  for (int i = 0; i < 4; ++i) {
    std::optional<Enrolled> e = Enrol(conn, "before-" + std::to_string(i));
    ASSERT_TRUE(e);
    Device d(conn, e->key);
    ASSERT_EQ(d.OpenSession()->status, 201);
    e->endpoint = "192.168.9." + std::to_string(i + 1) + ":4000";
    ASSERT_EQ(d.Call("PUT", "/v1/endpoints", EndpointsBody(e->endpoint))->status, 204);
    enrolled.push_back(*e);
  }
  Device reader(conn, enrolled[0].key);
  ASSERT_EQ(reader.OpenSession()->status, 201);

  // Fill the file system to the last block.
  std::string filler = mnt + "/filler";
  {
    FILE* f = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    // Full: the close may fail to write the last buffered bytes, which is the point.
    (void)std::fclose(f);
  }

  // SQLite may still find room in pages and log space it already holds: changes until one is
  // refused, each answered one kept for the check after the restart.
  int refused_status = 0;
  std::optional<Enrolled> refused;
  for (int i = 0; i < 200 && refused_status == 0; ++i) {
    Device d(conn);
    Result<Response> r = d.Join(JoinKey(), kNetwork, "full-" + std::to_string(i));
    ASSERT_TRUE(r.ok());
    if (r->status == 201) {
      enrolled.push_back(Enrolled{d.key(), d.id(), ""});
    } else {
      refused_status = r->status;
      refused = Enrolled{d.key(), d.id(), ""};
    }
  }
  EXPECT_EQ(refused_status, 500);
  ASSERT_TRUE(refused);
  std::printf("%s: %zu joins answered after the disk filled, then one refused with %d\n",
              GetParam().c_str(), enrolled.size() - 4, refused_status);
  std::optional<std::string> audit =
      plane_->server().WaitForLine("control plane operation failed", Millis(2000));
  ASSERT_TRUE(audit);
  EXPECT_EQ(json::parse(*audit).at("operation"), "network_enrollment");

  // Reads go on while the disk is full.
  Result<Response> listed = reader.Call("GET", "/v1/networks");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->status, 200);
  Result<Response> me = reader.Call("GET", "/v1/me");
  ASSERT_TRUE(me.ok());
  EXPECT_EQ(me->status, 200);

  // Room again: changes work without a restart.
  std::filesystem::remove(filler);
  std::optional<Enrolled> after = Enrol(conn, "after");
  ASSERT_TRUE(after) << "no change accepted once the disk had room again";
  enrolled.push_back(*after);

  ASSERT_EQ(plane_->Stop(), 0);
  ExpectSQLiteIntact();
  ASSERT_EQ(plane_->Start(false, kUnlimited), "");
  ExpectAllPresent(enrolled);
  Connection again(plane_->base(), false);
  Device gone(again, refused->key);
  EXPECT_EQ(gone.OpenSession()->status, 404) << "the refused join was kept";
  ASSERT_EQ(plane_->Stop(), 0);
}

std::string StoreName(const ::testing::TestParamInfo<std::string>& p) { return p.param; }

INSTANTIATE_TEST_SUITE_P(Stores, StoreDrill, ::testing::Values("json", "sqlite"), StoreName);

// Another process holds the SQLite database's write lock past the busy time-out (5 s): changes
// fail with 500 and their records, reads are still answered, and all is well once the lock goes.
TEST(SQLiteLockDrill, LockedPastTheBusyTimeOutThenReleased) {
  ControlPlane plane("sqlite");
  ASSERT_EQ(plane.CreateNetwork(std::string(kNetwork), std::string(kSecret)), "");
  ASSERT_EQ(plane.Start(false, kUnlimited), "");
  Connection conn(plane.base(), false);
  Device a(conn);
  ASSERT_EQ(a.Join(JoinKey(), kNetwork, "alpha")->status, 201);
  ASSERT_EQ(a.OpenSession()->status, 201);

  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(plane.store_path().c_str(), &locker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(locker);

  Device b(conn);
  Result<Response> join = b.Join(JoinKey(), kNetwork, "beta");
  ASSERT_TRUE(join.ok());
  EXPECT_EQ(join->status, 500);
  Result<Response> report = a.Call("PUT", "/v1/endpoints", EndpointsBody("192.168.3.3:4000"));
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->status, 500);
  // Readers are not held up by the writer's lock.
  Result<Response> me = a.Call("GET", "/v1/me");
  ASSERT_TRUE(me.ok());
  EXPECT_EQ(me->status, 200);

  // The records may reach the log just after the answers reach the client.
  ASSERT_TRUE(plane.server().WaitForLine(R"("route":"endpoints.replace")", Millis(5000)));
  std::vector<json::object> ops = Records(plane.server(), "control plane operation failed");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].at("operation"), "network_enrollment");
  std::set<std::string> failed_routes;
  for (const json::object& r : Records(plane.server(), "control plane request failed")) {
    EXPECT_EQ(r.at("status"), 500);
    failed_routes.insert(std::string(r.at("route").as_string()));
  }
  EXPECT_EQ(failed_routes, (std::set<std::string>{"networks.join", "endpoints.replace"}));

  ASSERT_EQ(sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(locker);
  Device b2(conn, b.key());
  EXPECT_EQ(b2.Join(JoinKey(), kNetwork, "beta")->status, 201);
  EXPECT_EQ(a.Call("PUT", "/v1/endpoints", EndpointsBody("192.168.3.3:4000"))->status, 204);
  EXPECT_EQ(Records(plane.server(), "control plane request failed").size(), 2u);
}

}  // namespace
}  // namespace corvanlink::e2e
