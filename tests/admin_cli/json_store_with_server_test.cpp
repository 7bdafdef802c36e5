// End-to-end: admin commands on the JSON store of a running server. The server must act on what
// they save (a blocked device is refused at its next request) and must not save over it later;
// a restore, which would replace the file under the server, is refused while it runs.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "client/proof.h"
#include "platform/testing/temp_dir.h"
#include "tests/apiclient/apiclient.h"
#include "tests/server_process/control_plane.h"

namespace corvanlink::e2e {
namespace {

namespace json = boost::json;
using apiclient::Connection;
using apiclient::Device;

constexpr std::string_view kNetwork = "office";
constexpr std::string_view kSecret = "a join secret that is long enough";

// The join key pair is slow to derive (600 000 PBKDF2 rounds): once per process.
const requestproof::JoinKeyPair& JoinKey() {
  static const requestproof::JoinKeyPair pair = *client::DeriveJoinKeyPair(kNetwork, kSecret);
  return pair;
}

class JSONStoreWithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(plane_.CreateNetwork(std::string(kNetwork), std::string(kSecret)), "");
    ASSERT_EQ(plane_.Start(/*tls=*/false), "");
  }

  // Joins d, opens its session and remembers the network's ID.
  void Enrol(Device& d, std::string_view name) {
    auto joined = d.Join(JoinKey(), kNetwork, name);
    ASSERT_TRUE(joined.ok());
    ASSERT_EQ(joined->status, 201) << joined->body;
    network_id_ = std::string(json::parse(joined->body).at("network").at("id").as_string());
    auto session = d.OpenSession();
    ASSERT_TRUE(session.ok());
    ASSERT_EQ(session->status, 201);
  }

  // The status of one peers request by d.
  int Poll(Device& d) {
    auto peers = d.Call("POST", "/v1/networks/peers",
                        json::serialize(json::object{{"networkId", network_id_}}));
    EXPECT_TRUE(peers.ok());
    return peers.ok() ? peers->status : 0;
  }

  // One admin command that must succeed; its output.
  std::string Admin(const std::vector<std::string>& args) {
    CommandResult r = plane_.Admin(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  ControlPlane plane_{"json"};
  std::string network_id_;
};

TEST_F(JSONStoreWithServer, AdminChangesTakeEffectAndSurviveTheServersWrites) {
  Connection conn(plane_.base(), false);
  Device stolen(conn);
  Device removed(conn);
  Device keeper(conn);
  Enrol(stolen, "stolen");
  Enrol(removed, "removed");
  Enrol(keeper, "keeper");
  ASSERT_EQ(Poll(stolen), 200);
  ASSERT_EQ(Poll(removed), 200);

  Admin({"devices", "block", "-device", stolen.id(), "-yes"});
  Admin({"members", "remove", "-network", std::string(kNetwork), "-device", removed.id()});
  EXPECT_EQ(Poll(stolen), 404);
  EXPECT_EQ(stolen.OpenSession()->status, 404);
  EXPECT_NE(Poll(removed), 200);

  // The server saves after the admin commands: a join, a membership, endpoints.
  Device late(conn);
  Enrol(late, "late");
  ASSERT_EQ(
      late.Call("PUT", "/v1/endpoints", R"({"endpoints":[{"addr":"192.168.7.7:4000"}]})")->status,
      204);
  ASSERT_EQ(Poll(keeper), 200);

  EXPECT_EQ(Poll(stolen), 404);
  EXPECT_NE(Poll(removed), 200);
  EXPECT_NE(Admin({"devices", "show", "-device", stolen.id()}).find(" status=blocked "),
            std::string::npos);
  std::string members = Admin({"members", "list", "-network", std::string(kNetwork)});
  EXPECT_EQ(members.find(removed.id()), std::string::npos) << members;
  EXPECT_NE(members.find(late.id()), std::string::npos) << members;
  EXPECT_NE(Admin({"devices", "endpoints", "-device", late.id()}).find("192.168.7.7:4000"),
            std::string::npos);
  // An unblock is taken up as a block is; the memberships stay blocked until the device joins
  // again.
  Admin({"devices", "unblock", "-device", stolen.id(), "-yes"});
  EXPECT_EQ(stolen.OpenSession()->status, 201);
  EXPECT_EQ(Poll(stolen), 403);
}

TEST_F(JSONStoreWithServer, RestoreRefusedWhileTheServerRuns) {
  const std::string backup = plane_.dir() + "/backup.json";
  ASSERT_EQ(plane_.Admin({"store", "backup", "-out", backup}).status, 0);
  Connection conn(plane_.base(), false);
  Device after(conn);
  Enrol(after, "after-backup");
  const std::string before = testing::TempDir::Read(plane_.store_path());

  CommandResult refused = plane_.Admin({"store", "restore", "-in", backup, "-yes"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "error: the JSON store is open in a running server; stop the server first\n");
  EXPECT_EQ(testing::TempDir::Read(plane_.store_path()), before);
  EXPECT_EQ(Poll(after), 200);

  ASSERT_EQ(plane_.Stop(), 0);
  CommandResult restored = plane_.Admin({"store", "restore", "-in", backup, "-yes"});
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(Admin({"members", "list", "-network", std::string(kNetwork)}).find(after.id()),
            std::string::npos);
}

}  // namespace
}  // namespace corvanlink::e2e
