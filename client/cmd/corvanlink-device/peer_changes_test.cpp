/*
 * Drives DiffPeers and FormatPeerChange through a table of two successive polls and checks one
 * change's JSON form. It also parses a sample peers answer and three malformed ones that must
 * fail.
 */
#include "client/cmd/corvanlink-device/peer_changes.h"

#include <gtest/gtest.h>

namespace corvanlink::device {
namespace {

namespace json = boost::json;

// Builds a peer with a fixed virtual IP, so cases differ only in id, name, endpoints and key.
PeerView peer(std::string id, std::string name, std::vector<std::string> endpoints = {},
              std::string key = "hk") {
  return {.DeviceID = std::move(id),
          .Name = std::move(name),
          .VirtualIP = "10.253.0.3",
          .HandshakeKey = std::move(key),
          .Endpoints = std::move(endpoints)};
}

TEST(PeerChangesTest, ChangesBetweenTwoPolls) {
  const PeerView a = peer("A", "alpha", {"192.168.1.5:51820/reported"});
  const PeerView b = peer("B", "beta");
  PeerView a_moved = a;
  // The old endpoint is kept but a new observed one is put in front, which still makes a changed
  // list.
  a_moved.Endpoints = {"198.51.100.2:4000/observed", "192.168.1.5:51820/reported"};
  // Changes name and key but not endpoints, so the change lists exactly name,handshake_key, in the
  // order DiffPeers checks them.
  PeerView a_rekeyed = a;
  a_rekeyed.Name = "alpha-2";
  a_rekeyed.HandshakeKey = "hk2";
  struct Case {
    std::string name;
    std::vector<PeerView> before, after;
    std::vector<std::string> want;
  } cases[] = {
      {"first poll",
       {},
       {a, b},
       {"peer added name=alpha id=A virtual_ip=10.253.0.3 endpoints=192.168.1.5:51820/reported",
        "peer added name=beta id=B virtual_ip=10.253.0.3 endpoints=none"}},
      {"nothing changed", {a, b}, {a, b}, {}},
      {"gone", {a, b}, {b}, {"peer removed name=alpha id=A"}},
      {"endpoints",
       {a},
       {a_moved},
       {"peer changed name=alpha id=A virtual_ip=10.253.0.3 "
        "endpoints=198.51.100.2:4000/observed,192.168.1.5:51820/reported changed=endpoints"}},
      {"several fields, key never printed",
       {a},
       {a_rekeyed},
       {"peer changed name=alpha-2 id=A virtual_ip=10.253.0.3 "
        "endpoints=192.168.1.5:51820/reported changed=name,handshake_key"}},
      {"removed before added",
       {a},
       {b},
       {"peer removed name=alpha id=A",
        "peer added name=beta id=B virtual_ip=10.253.0.3 "
        "endpoints=none"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Each change becomes its text line, so the expected lists also pin down the order of changes.
    for (const PeerChange& change : DiffPeers(c.before, c.after)) {
      got.push_back(FormatPeerChange(change));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The JSON form of the rekeyed peer must carry the key that the text line leaves out.
  json::object j = PeerChangeJSON(DiffPeers({a}, {a_rekeyed}).at(0));
  EXPECT_EQ(
      json::serialize(j),
      R"({"event":"changed","peer":{"deviceId":"A","name":"alpha-2","virtualIp":"10.253.0.3",)"
      R"("endpoints":["192.168.1.5:51820/reported"],"handshakeKey":"hk2"},)"
      R"("changed":["name","handshake_key"]})");
}

TEST(PeerChangesTest, PeersOfAnAnswer) {
  // Extra top-level members such as network are ignored; only peers is read.
  json::object answer = json::parse(R"({"network":{},"membership":{},"peers":[
      {"device":{"id":"B","name":"beta"},"membership":{"virtualIp":"10.253.0.4"},
       "endpoints":[{"addr":"192.168.7.7:4000","source":"reported"}],"handshakeKey":"k"}]})")
                            .as_object();
  auto peers = PeersFromAnswer(answer);
  ASSERT_TRUE(peers.ok());
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ(FormatPeer(peers->at(0)),
            "peer name=beta id=B virtual_ip=10.253.0.4 endpoints=192.168.7.7:4000/reported");
  EXPECT_EQ(peers->at(0).HandshakeKey, "k");
  // A missing peers member, a peers member that is not an array, and a peer whose device has no id
  // must each fail.
  for (std::string_view bad : {R"({})", R"({"peers":{}})", R"({"peers":[{"device":{}}]})"}) {
    EXPECT_FALSE(PeersFromAnswer(json::parse(bad).as_object()).ok()) << bad;
  }
}

}  // namespace
}  // namespace corvanlink::device
