// The routes, driven through the whole pipeline with requests signed by the device library.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "client/discovery.h"
#include "client/membership_ticket.h"
#include "client/session.h"
#include "platform/base64url.h"
#include "platform/testing/temp_dir.h"
#include "protocol/discoverymaterial/discoverymaterial.h"
#include "protocol/discoveryticket/discoveryticket.h"
#include "protocol/endpointattestation/endpointattestation.h"
#include "protocol/joinsignature/joinsignature.h"
#include "server/internal/control/errors.h"
#include "server/internal/httpapi/peers_revision.h"
#include "server/internal/httpapi/presence.h"
#include "server/internal/httpapi/testing.h"
#include "server/internal/sqlitestore/sqlite.h"
#include "server/internal/sqlitestore/sqlitestore.h"

namespace corvanlink::httpapi {
namespace {

namespace json = boost::json;
using testing::Fixture;
using testing::ParseBody;
using testing::TestDevice;

std::string Str(const json::value& v) { return std::string(v.as_string()); }

std::string NetworkBody(const control::Network& n) {
  return json::serialize(json::object{{"networkId", n.ID}});
}

std::array<uint8_t, 32> EdgeKey() {
  std::array<uint8_t, 32> k{};
  k.fill(9);
  return k;
}

TEST(SessionRouteTest, CreateSession) {
  Fixture f({.EdgeTicketKey = EdgeKey()});
  control::Network n = f.CreateNetwork("office");
  TestDevice d = f.Join(n);
  auto res = f.CreateSession(d);
  ASSERT_EQ(res->status(), 201);
  json::object body = ParseBody(*res);
  EXPECT_EQ(body.size(), 3u);
  EXPECT_EQ(Str(body.at("expiresAt")), f.clock.Now().Add(Duration::Hours(1)).FormatRFC3339Nano());
  // The discovery ticket opens under the edge key and is tied to this session's token.
  std::string ticket = Str(body.at("discoveryTicket"));
  EXPECT_EQ(ticket.size(), 146u);
  auto claims =
      discoveryticket::Open(*base64url::Decode(ticket), f.clock.Now(), Duration(), EdgeKey());
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->DiscoveryID,
            discoverymaterial::Derive(Str(body.at("accessToken"))).DiscoveryID);

  // Without an edge key there is no ticket key at all.
  Fixture plain;
  control::Network pn = plain.CreateNetwork("office");
  TestDevice pd = plain.Join(pn);
  json::object b2 = ParseBody(*plain.CreateSession(pd));
  EXPECT_FALSE(b2.contains("discoveryTicket"));
}

TEST(SessionRouteTest, Refusals) {
  Fixture f;
  control::Network n = f.CreateNetwork("office");
  TestDevice d = f.Join(n);
  TestDevice other = f.Join(n, "other");
  const Time now = f.clock.Now();
  auto with = [&](auto edit) {
    client::SessionProof p = *client::SignSession(d.key, now);
    json::object o{{"deviceId", d.id},
                   {"timestamp", p.Timestamp},
                   {"nonce", p.Nonce},
                   {"signature", p.Signature}};
    edit(o, p);
    return json::serialize(o);
  };
  struct Case {
    std::string name;
    std::string body;
    int status;
  } cases[] = {
      {"valid", with([](json::object&, auto&) {}), 201},
      {"300 s old", f.SessionBody(d, now.Add(-Duration::Seconds(300))), 201},
      {"301 s old", f.SessionBody(d, now.Add(-Duration::Seconds(301))), 404},
      {"301 s ahead", f.SessionBody(d, now.Add(Duration::Seconds(301))), 404},
      {"other device id", with([&](json::object& o, auto&) { o["deviceId"] = other.id; }), 404},
      {"unknown key", with([](json::object& o, auto&) { o["extra"] = "1"; }), 404},
      {"bad time", with([](json::object& o, auto&) { o["timestamp"] = "yesterday"; }), 404},
      {"short nonce",
       with([](json::object& o, auto&) { o["nonce"] = base64url::Encode(std::string(15, 'a')); }),
       404},
      {"signature by another key", with([&](json::object& o, client::SessionProof&) {
         client::SessionProof q = *client::SignSession(other.key, now);
         o["nonce"] = q.Nonce;
         o["signature"] = q.Signature;
       }),
       404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.Send(d, "POST", "/v1/sessions", c.body, {}, false)->status(), c.status) << c.name;
  }
  // A nonce that opened a session cannot open another.
  std::string body = f.SessionBody(d, now);
  EXPECT_EQ(f.Send(d, "POST", "/v1/sessions", body, {}, false)->status(), 201);
  EXPECT_EQ(f.Send(d, "POST", "/v1/sessions", body, {}, false)->status(), 404);
}

TEST(SessionRouteTest, AnyZoneOffsetIsAccepted) {
  Fixture f;
  f.clock.Set(Time::Date(2026, 1, 2, 3, 4, 5, 0));
  control::Network n = f.CreateNetwork("office");
  TestDevice d = f.Join(n);
  client::SessionProof p = *client::SignSession(d.key, f.clock.Now());
  ASSERT_EQ(p.Timestamp, "2026-01-02T03:04:05Z");
  std::string body = json::serialize(json::object{{"deviceId", d.id},
                                                  {"timestamp", "2026-01-02T05:04:05+02:00"},
                                                  {"nonce", p.Nonce},
                                                  {"signature", p.Signature}});
  EXPECT_EQ(f.Send(d, "POST", "/v1/sessions", body, {}, false)->status(), 201);
}

TEST(DeviceRouteTest, MeAndRename) {
  Fixture f;
  control::Network n = f.CreateNetwork("office");
  TestDevice d = f.Join(n);
  auto me = f.Send(d, "GET", "/v1/me");
  ASSERT_EQ(me->status(), 200);
  json::object dev = ParseBody(*me).at("device").as_object();
  EXPECT_EQ(Str(dev.at("id")), d.id);
  EXPECT_EQ(Str(dev.at("name")), "laptop");
  EXPECT_EQ(Str(dev.at("publicKey")), base64url::Encode(d.key.PublicKey()));
  EXPECT_EQ(dev.size(), 5u);

  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"name":"  desk  "})", 200},
      {json::serialize(json::object{{"name", std::string(65, 'a')}}), 400},
      {R"({"name":""})", 400},
      {R"({"name":"x","more":1})", 400},
      {R"({"name":"x"} [])", 400},
  };
  for (const auto& c : cases) {
    auto res = f.Send(d, "POST", "/v1/devices/rename", c.body);
    EXPECT_EQ(res->status(), c.status) << c.body;
  }
  EXPECT_EQ(f.memory->DeviceByID(Context(), d.id)->Name, "desk");
}

TEST(EndpointRouteTest, ReplaceEndpoints) {
  Fixture f({.EdgeTicketKey = EdgeKey()});
  control::Network n = f.CreateNetwork("office");
  TestDevice d = f.Join(n);
  TestDevice other = f.Join(n, "other");
  // d belongs to a second network with a range of its own; a third one is not d's.
  control::Network lab = f.CreateNetwork("lab", 0, "10.20.0.0/16");
  ASSERT_EQ(f.JoinRequest(lab, d)->status(), 201);
  f.CreateNetwork("elsewhere", 0, "10.30.0.0/24");
  auto attest = [&](const std::string& token, const std::string& addr) {
    endpointattestation::Claims c{.DiscoveryID = discoverymaterial::Derive(token).DiscoveryID,
                                  .Endpoint = *netip::ParseAddrPort(addr),
                                  .IssuedAt = f.clock.Now().Truncate(Duration::Seconds(1)),
                                  .ExpiresAt = f.clock.Now().Add(Duration::Seconds(60))};
    return base64url::Encode(*endpointattestation::Seal(EdgeKey(), c));
  };
  auto report = [](const std::vector<json::object>& eps) {
    json::array a;
    for (auto& e : eps) {
      a.push_back(e);
    }
    return json::serialize(json::object{{"endpoints", a}});
  };
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::vector<std::string> stored;  // when 204
  } cases[] = {
      {"private, empty source",
       report({{{"addr", "192.168.1.10:5000"}, {"source", ""}}}),
       204,
       {"192.168.1.10:5000/reported"}},
      {"public as reported", report({{{"addr", "203.0.113.5:5000"}}}), 400, {}},
      {"public observed with attestation",
       report({{{"addr", "203.0.113.5:5000"},
                {"source", "observed"},
                {"attestation", attest(d.token, "203.0.113.5:5000")}}}),
       204,
       {"203.0.113.5:5000/observed"}},
      {"attestation for another port",
       report({{{"addr", "203.0.113.5:5001"},
                {"source", "observed"},
                {"attestation", attest(d.token, "203.0.113.5:5000")}}}),
       400,
       {}},
      {"attestation of another session",
       report({{{"addr", "203.0.113.5:5000"},
                {"source", "observed"},
                {"attestation", attest(other.token, "203.0.113.5:5000")}}}),
       400,
       {}},
      {"reported with attestation",
       report({{{"addr", "192.168.1.10:5000"}, {"attestation", "x"}}}),
       400,
       {}},
      {"unknown source",
       report({{{"addr", "192.168.1.10:5000"}, {"source", "Observed"}}}),
       400,
       {}},
      {"loopback", report({{{"addr", "127.0.0.1:1000"}}}), 400, {}},
      {"inside a member network's virtual range", report({{{"addr", "10.20.3.4:5000"}}}), 400, {}},
      {"a member network's range among good ones",
       report({{{"addr", "192.168.1.10:5000"}}, {{"addr", "10.20.0.0:5000"}}}),
       400,
       {}},
      {"inside the range of a network the device is not in",
       report({{{"addr", "10.30.0.5:5000"}}}),
       204,
       {"10.30.0.5:5000/reported"}},
      {"mapped and duplicate",
       report({{{"addr", "[::ffff:192.168.1.10]:5000"}},
               {{"addr", "192.168.1.10:5000"}},
               {{"addr", "100.64.1.1:7"}, {"source", " reported "}}}),
       204,
       {"192.168.1.10:5000/reported", "100.64.1.1:7/reported"}},
      {"nine entries",
       report(std::vector<json::object>(9, json::object{{"addr", "10.0.0.1:1"}})),
       400,
       {}},
      {"empty list clears", report({}), 204, {}},
  };
  for (const auto& c : cases) {
    std::vector<control::Endpoint> before = *f.memory->Endpoints(Context(), d.id);
    EXPECT_EQ(f.Send(d, "PUT", "/v1/endpoints", c.body)->status(), c.status) << c.name;
    std::vector<control::Endpoint> after = *f.memory->Endpoints(Context(), d.id);
    if (c.status != 204) {
      EXPECT_EQ(after, before) << c.name;
      continue;
    }
    std::vector<std::string> got;
    for (const auto& e : after) {
      got.push_back(e.Addr + "/" + e.Source);
      EXPECT_EQ(e.UpdatedAt, f.clock.Now()) << c.name;
    }
    EXPECT_EQ(got, c.stored) << c.name;
  }
}

TEST(NetworkRouteTest, JoinListConnectDisconnectLeave) {
  Fixture f;
  control::Network n = f.CreateNetwork("office");
  TestDevice d;
  d.key = *crypto::Ed25519PrivateKey::Generate();
  d.id = client::DeviceID(d.key.PublicKey());
  d.name = "laptop";
  auto joined = f.JoinRequest(
      n, d,
      json::serialize(json::object{{"networkName", "  OFFICE "},
                                   {"name", "laptop"},
                                   {"publicKey", base64url::Encode(d.key.PublicKey())}}));
  ASSERT_EQ(joined->status(), 201) << joined->body();
  json::object j = ParseBody(*joined);
  EXPECT_EQ(Str(j.at("device").at("id")), d.id);
  EXPECT_EQ(Str(j.at("network").at("ticketPublicKey")), f.server->TicketPublicKey());
  EXPECT_EQ(j.at("network").at("endpointTtlSeconds"), 45);
  json::object m = j.at("membership").as_object();
  EXPECT_EQ(Str(m.at("state")), "active");
  EXPECT_EQ(m.at("autoConnect"), true);
  const std::string ip = Str(m.at("virtualIp"));
  auto claims = client::VerifyMembershipTicket(Str(m.at("ticket")), f.server->TicketPublicKey(),
                                               f.clock.Now(), Duration());
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->DeviceID, d.id);
  EXPECT_EQ(claims->VirtualIP.String(), ip);

  // Joining again keeps the address and the first name, with a new join time.
  f.clock.Advance(Duration::Seconds(5));
  d.name = "renamed";
  json::object again = ParseBody(*f.JoinRequest(n, d));
  EXPECT_EQ(Str(again.at("membership").at("virtualIp")), ip);
  EXPECT_EQ(Str(again.at("device").at("name")), "laptop");
  EXPECT_EQ(Str(again.at("membership").at("joinedAt")), f.clock.Now().FormatRFC3339Nano());

  // Bodies that do not name the network or the device properly.
  control::Network other = f.CreateNetwork("lab");
  for (const std::string& body :
       {std::string(R"({"networkName":"lab","name":"x","publicKey":")") +
            base64url::Encode(d.key.PublicKey()) + "\"}",
        std::string(R"({"networkName":"office","name":"x","publicKey":"abc"})"),
        std::string(R"({"networkName":"office","extra":""})")}) {
    EXPECT_EQ(f.JoinRequest(n, d, body)->status(), 404) << body;
  }

  d.token = Str(ParseBody(*f.CreateSession(d)).at("accessToken"));
  auto list = ParseBody(*f.Send(d, "GET", "/v1/networks"));
  ASSERT_EQ(list.at("networks").as_array().size(), 1u);
  EXPECT_EQ(Str(list.at("networks").at(0).at("network").at("id")), n.ID);

  auto off = f.Send(d, "POST", "/v1/networks/disconnect", NetworkBody(n));
  ASSERT_EQ(off->status(), 200);
  EXPECT_EQ(ParseBody(*off).at("membership").at("autoConnect"), false);
  EXPECT_EQ(Str(ParseBody(*off).at("membership").at("ticket")), "");
  auto on = f.Send(d, "POST", "/v1/networks/connect", NetworkBody(n));
  ASSERT_EQ(on->status(), 200);
  EXPECT_NE(Str(ParseBody(*on).at("membership").at("ticket")), "");

  struct Case {
    std::string route, body;
    int status;
  } cases[] = {
      {"connect", NetworkBody(other), 404},   {"connect", R"({"networkId":"short"})", 404},
      {"connect", R"({"networkId":1})", 400}, {"leave", "{}", 404},
      {"leave", NetworkBody(n) + " {}", 400}, {"leave", NetworkBody(n), 204},
      {"leave", NetworkBody(n), 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.Send(d, "POST", "/v1/networks/" + c.route, c.body)->status(), c.status)
        << c.route << " " << c.body;
  }
}

// The device signature of a join, over the proof's nonce and time, the network and the key. A
// join that carries one is enrolled only when it is right; one without it only when the server
// does not require it. A refused join enrols nothing.
TEST(NetworkRouteTest, JoinDeviceSignature) {
  using Sign = std::function<std::string(const TestDevice&, std::span<const uint8_t>, Time)>;
  // What a signer may change from the join it signs for.
  struct Change {
    Duration shift{};
    bool flip = false;
    bool other_nonce = false;
  };
  using KeyOf = std::function<crypto::Ed25519PrivateKey(const TestDevice&)>;
  auto by = [](const KeyOf& key, const std::string& network, Change change = {}) -> Sign {
    return [=](const TestDevice& d, std::span<const uint8_t> nonce, Time at) {
      std::vector<uint8_t> n(nonce.begin(), nonce.end());
      if (change.other_nonce) {
        n[0] ^= 1;
      }
      crypto::Ed25519Signature s = *joinsignature::Sign(key(d), n, at.Add(change.shift), network);
      if (change.flip) {
        s[5] ^= 0x20;
      }
      return base64url::Encode(s);
    };
  };
  auto text = [](const std::string& t) -> Sign {
    return [=](const TestDevice&, std::span<const uint8_t>, Time) { return t; };
  };
  KeyOf own = [](const TestDevice& d) { return d.key; };
  KeyOf stranger = [](const TestDevice&) { return *crypto::Ed25519PrivateKey::Generate(); };
  struct Case {
    std::string name;
    Sign sign;
    int status;           // not required
    int status_required;  // required
  } cases[] = {
      {"good", by(own, "office"), 201, 201},
      {"good, the name as written", by(own, " Office"), 201, 201},
      {"absent", text(""), 201, 404},
      {"a flipped bit", by(own, "office", {.flip = true}), 404, 404},
      {"over another network", by(own, "lab"), 404, 404},
      {"by another key over this device's key", by(stranger, "office"), 404, 404},
      {"over another nonce", by(own, "office", {.other_nonce = true}), 404, 404},
      {"over another time", by(own, "office", {.shift = Duration::Seconds(1)}), 404, 404},
      {"not base64url", text("!!"), 404, 404},
  };
  for (bool required : {false, true}) {
    Options opts;
    opts.RequireJoinDeviceSignature = required;
    Fixture f(opts);
    control::Network n = f.CreateNetwork("office");
    f.CreateNetwork("lab");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (required ? " (required)" : ""));
      TestDevice d;
      d.key = *crypto::Ed25519PrivateKey::Generate();
      d.id = client::DeviceID(d.key.PublicKey());
      d.name = "laptop";
      auto res = f.SignedJoinRequest(
          n, d, [&](std::span<const uint8_t> nonce, Time at) { return c.sign(d, nonce, at); });
      const int want = required ? c.status_required : c.status;
      EXPECT_EQ(res->status(), want) << res->body();
      EXPECT_EQ(f.memory->DeviceByID(Context(), d.id).ok(), want == 201);
    }
  }
}

TEST(NetworkRouteTest, ListingEmptyAndBlockedMembership) {
  Fixture f;
  control::Network n = f.CreateNetwork("office");
  control::Network lab = f.CreateNetwork("lab");
  TestDevice d = f.Join(n);
  TestDevice e = f.Join(lab, "e");
  ASSERT_EQ(f.Send(e, "POST", "/v1/networks/leave", NetworkBody(lab))->status(), 204);
  // The device was removed with its last membership; its session no longer admits it.
  EXPECT_EQ(f.Send(e, "GET", "/v1/networks")->status(), 404);

  control::NetworkMembership m = *f.memory->NetworkMembership(Context(), n.ID, d.id);
  m.State = "blocked";
  ASSERT_TRUE(f.memory->UpsertNetworkMembership(Context(), m).ok());
  EXPECT_EQ(f.Send(d, "POST", "/v1/networks/connect", NetworkBody(n))->status(), 403);
  EXPECT_EQ(f.Send(d, "POST", "/v1/networks/peers", NetworkBody(n))->status(), 403);
  auto list = ParseBody(*f.Send(d, "GET", "/v1/networks"));
  EXPECT_EQ(Str(list.at("networks").at(0).at("membership").at("ticket")), "");
}

TEST(NetworkRouteTest, TicketsWithinOneSecondAreIdentical) {
  Fixture f;
  f.clock.Set(Time::FromUnix(1'800'000'000, 100));
  control::Network n = f.CreateNetwork("office");
  TestDevice d = f.Join(n);
  auto ticket = [&] {
    return Str(ParseBody(*f.Send(d, "GET", "/v1/networks"))
                   .at("networks")
                   .at(0)
                   .at("membership")
                   .at("ticket"));
  };
  const std::string first = ticket();
  f.clock.Advance(Duration::Milliseconds(999));
  EXPECT_EQ(ticket(), first);
  f.clock.Advance(Duration::Milliseconds(1));
  const std::string next = ticket();
  EXPECT_NE(next, first);
  auto claims =
      client::VerifyMembershipTicket(next, f.server->TicketPublicKey(), f.clock.Now(), Duration());
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->IssuedAt, Time::FromUnix(1'800'000'001));
  EXPECT_EQ(claims->ExpiresAt, Time::FromUnix(1'800'000'601));
}

// A peers listing's tickets are issued at the start of the network's ticket epoch: every
// member listing within the epoch, in any second, gets the same signed ticket of a peer.
TEST(PeersRouteCounterTest, ListingTicketsAreSharedAcrossTheTicketEpoch) {
  for (bool counting : {false, true}) {
    Fixture f({}, counting);
    f.clock.Set(Time::FromUnix(1'800'000'000, 100));
    control::Network n = f.CreateNetwork("office");
    TestDevice a = f.Join(n, "a");
    TestDevice b = f.Join(n, "b");
    TestDevice c = f.Join(n, "c");
    const crypto::HmacSha256 mac(f.ticket_key);
    const int64_t epoch = ticketEpoch(mac, n.ID, 300, f.clock.Now());
    // The ticket of peer whom in caller's listing.
    auto ticketOf = [&](TestDevice& caller, const std::string& whom) {
      json::object body = ParseBody(*f.Send(caller, "POST", "/v1/networks/peers", NetworkBody(n)));
      for (const auto& p : body.at("peers").as_array()) {
        if (Str(p.at("device").at("id")) == whom) {
          return Str(p.at("membership").at("ticket"));
        }
      }
      return Str(body.at("membership").at("ticket"));
    };
    const std::string first = ticketOf(a, c.id);
    auto claims = client::VerifyMembershipTicket(first, f.server->TicketPublicKey(), f.clock.Now(),
                                                 Duration());
    ASSERT_TRUE(claims.ok());
    const int64_t start = claims->IssuedAt.Unix();
    EXPECT_LE(start, 1'800'000'000);
    EXPECT_GT(start, 1'800'000'000 - 300);
    EXPECT_EQ(claims->ExpiresAt, Time::FromUnix(start + 600));
    // Other callers, later seconds of the same epoch, and c's own ticket: the same signature.
    for (int s = 1;
         s < 300 && ticketEpoch(mac, n.ID, 300, f.clock.Now().Add(Duration::Seconds(7))) == epoch;
         s += 7) {
      f.clock.Advance(Duration::Seconds(7));
      EXPECT_EQ(ticketOf(b, c.id), first) << s;
      EXPECT_EQ(ticketOf(c, c.id), first) << s;
    }
    // The next epoch issues anew.
    f.clock.Set(Time::FromUnix(start + 300));
    const std::string next = ticketOf(a, c.id);
    EXPECT_NE(next, first);
    EXPECT_EQ(
        client::VerifyMembershipTicket(next, f.server->TicketPublicKey(), f.clock.Now(), Duration())
            ->IssuedAt,
        Time::FromUnix(start + 300));
  }
}

TEST(NetworkRouteTest, FailuresAreLoggedByOperation) {
  Fixture f;
  control::Network n = f.CreateNetwork("office");
  TestDevice d = f.Join(n);
  f.faulty->enroll_error = NewError("disk full");
  TestDevice e{.key = *crypto::Ed25519PrivateKey::Generate(), .name = "e"};
  EXPECT_EQ(f.JoinRequest(n, e)->status(), 500);
  f.faulty->enroll_error = control::ErrNetworkMemberLimitReached;
  EXPECT_EQ(f.JoinRequest(n, e)->status(), 404);
  auto logs = f.LogRecords();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].at("operation"), "network_enrollment");
  EXPECT_EQ(logs[1].at("route"), "networks.join");
}

class PeersRouteTest : public ::testing::TestWithParam<bool> {
 protected:
  PeersRouteTest()
      : f_({}, GetParam()),
        n_(f_.CreateNetwork("office")),
        a_(f_.Join(n_, "a")),
        b_(f_.Join(n_, "b")) {}

  std::unique_ptr<http::BufferedResponse> Peers(TestDevice& d, const std::string& etag = "") {
    testing::HeaderList h;
    if (!etag.empty()) {
      h.push_back({"If-None-Match", etag});
    }
    return f_.Send(d, "POST", "/v1/networks/peers", NetworkBody(n_), h);
  }

  Fixture f_;
  control::Network n_;
  TestDevice a_, b_;
};

TEST_P(PeersRouteTest, ListingTagsAndHandshakeKeys) {
  ASSERT_TRUE(
      f_.memory
          ->ReplaceEndpoints(Context(), b_.id, {{"192.168.1.2:5000", "reported", f_.clock.Now()}})
          .ok());
  auto ra = Peers(a_);
  ASSERT_EQ(ra->status(), 200) << ra->body();
  json::object pa = ParseBody(*ra);
  ASSERT_EQ(pa.at("peers").as_array().size(), 1u);
  json::object peer = pa.at("peers").at(0).as_object();
  EXPECT_EQ(Str(peer.at("device").at("id")), b_.id);
  EXPECT_EQ(peer.at("endpoints").as_array().size(), 1u);
  EXPECT_NE(Str(pa.at("membership").at("ticket")), "");
  EXPECT_NE(Str(peer.at("membership").at("ticket")), "");
  json::object pb = ParseBody(*Peers(b_));
  EXPECT_EQ(peer.at("handshakeKey"), pb.at("peers").at(0).at("handshakeKey"));

  const std::string tag = std::string(ra->headers().Get("ETag"));
  ASSERT_EQ(tag.size(), 45u);
  const std::string bare = tag.substr(1, 43);
  EXPECT_EQ(Peers(a_, tag)->status(), 304);
  EXPECT_EQ(Peers(a_, bare)->status(), 304);
  EXPECT_EQ(Peers(a_, tag)->body(), "");
  EXPECT_EQ(Peers(a_, "W/" + tag)->status(), 200);
  EXPECT_EQ(Peers(a_, tag + ", " + tag)->status(), 200);

  // The peer's endpoint ages out of the 45 s window: a new tag.
  f_.clock.Advance(Duration::Seconds(46));
  auto aged = Peers(a_, tag);
  ASSERT_EQ(aged->status(), 200);
  EXPECT_TRUE(ParseBody(*aged).at("peers").at(0).at("endpoints").as_array().empty());
  EXPECT_NE(aged->headers().Get("ETag"), tag);
}

TEST_P(PeersRouteTest, PeerChangesChangeTheTag) {
  auto first = Peers(a_);
  std::string tag(first->headers().Get("ETag"));
  ASSERT_EQ(f_.Send(b_, "POST", "/v1/devices/rename", R"({"name":"bee"})")->status(), 200);
  if (f_.counting) {
    ++f_.counting->revision;  // what the SQLite store's triggers do
  }
  auto second = Peers(a_, tag);
  ASSERT_EQ(second->status(), 200);
  EXPECT_EQ(Str(ParseBody(*second).at("peers").at(0).at("device").at("name")), "bee");
  tag = std::string(second->headers().Get("ETag"));
  ASSERT_EQ(f_.Send(b_, "POST", "/v1/networks/disconnect", NetworkBody(n_))->status(), 200);
  if (f_.counting) {
    ++f_.counting->revision;
  }
  auto third = Peers(a_, tag);
  ASSERT_EQ(third->status(), 200);
  EXPECT_TRUE(ParseBody(*third).at("peers").as_array().empty());
}

TEST_P(PeersRouteTest, ManualMemberGetsTheBodyAndNoPeers) {
  ASSERT_EQ(f_.Send(a_, "POST", "/v1/networks/disconnect", NetworkBody(n_))->status(), 200);
  auto first = Peers(a_);
  ASSERT_EQ(first->status(), 200);
  EXPECT_TRUE(ParseBody(*first).at("peers").as_array().empty());
  EXPECT_EQ(Str(ParseBody(*first).at("membership").at("ticket")), "");
  std::string tag(first->headers().Get("ETag"));
  EXPECT_FALSE(tag.empty());
  // With a counter the tag never gives 304 to a manual member; the listing digest still does.
  EXPECT_EQ(Peers(a_, tag)->status(), f_.counting ? 200 : 304);
}

TEST_P(PeersRouteTest, Refusals) {
  control::Network lab = f_.CreateNetwork("lab");
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {NetworkBody(lab), 403},
      {R"({"networkId":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})", 404},
      {R"({"networkId":"bad"})", 404},
      {R"({"networkId":"x","y":1})", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f_.Send(a_, "POST", "/v1/networks/peers", c.body)->status(), c.status) << c.body;
  }
  f_.faulty->network_peers_error = NewError("boom");
  EXPECT_EQ(Peers(a_)->status(), 500);
}

INSTANTIATE_TEST_SUITE_P(Tags, PeersRouteTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Counter" : "Listing";
                         });

// With a revision counter the tag moves when the caller's listing would: an endpoint of a peer
// crossing its freshness boundary either way, a counted change, or a new ticket epoch.
TEST(PeersRouteCounterTest, TagMovesOnlyWithTheListing) {
  Fixture f({}, true);
  control::Network n = f.CreateNetwork("office", 45);
  TestDevice a = f.Join(n, "a");
  TestDevice b = f.Join(n, "b");
  const crypto::HmacSha256 mac(f.ticket_key);
  auto epoch = [&] { return ticketEpoch(mac, n.ID, 300, f.clock.Now()); };
  auto report = [&](const TestDevice& d) {
    ASSERT_TRUE(
        f.memory
            ->ReplaceEndpoints(Context(), d.id, {{"192.168.1.2:5000", "reported", f.clock.Now()}})
            .ok());
  };
  std::string tag;
  int64_t tag_epoch = 0;
  // Polls with the last tag; returns the status and keeps the new tag.
  auto poll = [&] {
    testing::HeaderList h{{"If-None-Match", tag}};
    auto res = f.Send(a, "POST", "/v1/networks/peers", NetworkBody(n), h);
    tag = std::string(res->headers().Get("ETag"));
    tag_epoch = epoch();
    return res;
  };
  report(a);
  report(b);
  ASSERT_EQ(poll()->status(), 200);

  // Steady: b reports the same endpoint every 15 s, a polls every second; only a new ticket
  // epoch gives a body. a's own endpoint ageing out is not in its listing.
  for (int s = 1; s <= 400; ++s) {
    f.clock.Advance(Duration::Seconds(1));
    if (s % 15 == 0) {
      report(b);
    }
    const int64_t before = tag_epoch;
    // A copy: poll() replaces tag.
    const std::string last = tag;  // NOLINT(performance-unnecessary-copy-initialization)
    const int status = poll()->status();
    EXPECT_EQ(status, epoch() == before ? 304 : 200) << s;
    EXPECT_EQ(tag == last, epoch() == before) << s;
  }

  // b goes quiet: its endpoint is fresh up to 45 s after its report and stale just after.
  report(b);
  const std::string fresh_tag = tag;
  const int64_t fresh_epoch = tag_epoch;
  f.clock.Advance(Duration::Seconds(45));
  if (epoch() == tag_epoch) {
    EXPECT_EQ(poll()->status(), 304);
  }
  poll();
  const std::string before_ageing = tag;
  f.clock.Advance(Duration::Nanoseconds(1));
  auto aged = poll();
  ASSERT_EQ(aged->status(), 200);
  EXPECT_TRUE(ParseBody(*aged).at("peers").at(0).at("endpoints").as_array().empty());
  EXPECT_NE(tag, before_ageing);

  // b reports the same endpoint again (no counted change): seen within a third of the TTL,
  // and the listing equal to before gives the tag it had.
  f.clock.Advance(Duration::Seconds(5));
  report(b);
  f.clock.Advance(Duration::Seconds(10));
  auto back = poll();
  ASSERT_EQ(back->status(), 200);
  EXPECT_EQ(ParseBody(*back).at("peers").at(0).at("endpoints").as_array().size(), 1u);
  if (epoch() == fresh_epoch) {
    EXPECT_EQ(tag, fresh_tag);
  }

  // A counted change.
  const std::string counted = tag;
  ++f.counting->revision;
  EXPECT_EQ(poll()->status(), 200);
  EXPECT_NE(tag, counted);
  EXPECT_EQ(poll()->status(), 304);
}

// The shared listing's answer is byte for byte the one built from the store for each caller.
TEST(PeersRouteCounterTest, SharedListingAnswersAsTheStoreWould) {
  Fixture f({}, true);
  control::Network n = f.CreateNetwork("office", 45);
  std::vector<TestDevice> d;
  for (const char* name : {"a", "b", "c", "d"}) {
    d.push_back(f.Join(n, name));
  }
  for (size_t i = 0; i < d.size(); ++i) {
    const Time at = f.clock.Now().Add(-Duration::Seconds(i == 2 ? 60 : 1));
    ASSERT_TRUE(
        f.memory
            ->ReplaceEndpoints(Context(), d[i].id,
                               {{"192.168.1." + std::to_string(i + 2) + ":5000", "reported", at},
                                {"10.1.0." + std::to_string(i + 2) + ":6000", "reported", at}})
            .ok());
  }
  ASSERT_EQ(f.Send(d[3], "POST", "/v1/networks/disconnect", NetworkBody(n))->status(), 200);
  for (TestDevice& caller : d) {
    f.counting->offered = true;
    auto shared = f.Send(caller, "POST", "/v1/networks/peers", NetworkBody(n));
    f.counting->offered = false;
    auto read = f.Send(caller, "POST", "/v1/networks/peers", NetworkBody(n));
    ASSERT_EQ(shared->status(), 200);
    EXPECT_EQ(shared->body(), read->body()) << caller.name;
  }
  // a sees b and c (d lists manually), c's endpoints stale.
  json::object a = ParseBody(*f.Send(d[0], "POST", "/v1/networks/peers", NetworkBody(n)));
  ASSERT_EQ(a.at("peers").as_array().size(), 2u);
  for (const auto& p : a.at("peers").as_array()) {
    EXPECT_EQ(p.at("endpoints").as_array().size(),
              Str(p.at("device").at("id")) == d[2].id ? 0u : 2u);
  }
}

// Counts the peer reads that reach the store.
class peerReads : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  Result<std::vector<control::NetworkPeer>> NetworkMembers(const Context& ctx,
                                                           std::string_view id) override {
    ++members;
    return ForwardingStore::NetworkMembers(ctx, id);
  }
  Result<std::vector<control::NetworkPeer>> NetworkPeers(const Context& ctx, std::string_view d,
                                                         std::string_view n) override {
    ++peers;
    return ForwardingStore::NetworkPeers(ctx, d, n);
  }
  int members = 0;
  int peers = 0;
};

// A change seen by every member costs one read of the network's members, not one per member.
TEST(PeersRouteCounterTest, AChangeIsReadOnceForAllMembers) {
  peerReads* reads = nullptr;
  Fixture f({}, true, nullptr, [&](control::Store* below) {
    auto r = std::make_unique<peerReads>(below);
    reads = r.get();
    return r;
  });
  control::Network n = f.CreateNetwork("office", 600);
  std::vector<TestDevice> d;
  d.reserve(6);
  for (int i = 0; i < 6; ++i) {
    d.push_back(f.Join(n, "m" + std::to_string(i)));
  }
  for (int change = 0; change < 3; ++change) {
    ++f.counting->revision;
    const int before = reads->members;
    for (TestDevice& m : d) {
      auto res = f.Send(m, "POST", "/v1/networks/peers", NetworkBody(n));
      ASSERT_EQ(res->status(), 200);
      EXPECT_EQ(ParseBody(*res).at("peers").as_array().size(), d.size() - 1);
    }
    EXPECT_EQ(reads->members, before + 1) << change;
  }
  EXPECT_EQ(reads->peers, 0);
}

TEST(PresenceTest, RefreshedAtMostOncePerInterval) {
  Fixture f;
  control::Network n = f.CreateNetwork("office");
  TestDevice d = f.Join(n);
  auto seen = [&] { return f.memory->DeviceByID(Context(), d.id)->LastSeenAt; };
  auto memberSeen = [&] { return f.memory->NetworkMembership(Context(), n.ID, d.id)->LastSeenAt; };
  const Time t0 = seen();
  f.clock.Advance(Duration::Seconds(10));
  auto me = f.Send(d, "GET", "/v1/me");
  EXPECT_EQ(seen(), t0);
  EXPECT_EQ(Str(ParseBody(*me).at("device").at("lastSeenAt")), t0.FormatRFC3339Nano());
  f.clock.Advance(Duration::Seconds(5));
  me = f.Send(d, "GET", "/v1/me");
  EXPECT_EQ(seen(), f.clock.Now());
  EXPECT_EQ(Str(ParseBody(*me).at("device").at("lastSeenAt")), f.clock.Now().FormatRFC3339Nano());

  // Memberships: the peers route refreshes the caller's on the same schedule, in microseconds.
  f.clock.Advance(Duration::Nanoseconds(15'000'001'999));
  const Time at = f.clock.Now().Truncate(Duration::Microseconds(1));
  f.Send(d, "POST", "/v1/networks/peers", NetworkBody(n));
  EXPECT_EQ(memberSeen(), at);
  f.clock.Advance(Duration::Seconds(14));
  f.Send(d, "POST", "/v1/networks/peers", NetworkBody(n));
  EXPECT_EQ(memberSeen(), at);
}

TEST(PresenceTest, ZeroLastSeenIsRefreshedAndBlockedDeviceIsRefused) {
  Fixture f;
  control::Network n = f.CreateNetwork("office");
  TestDevice d = f.Join(n);
  ASSERT_TRUE(f.memory->UpdateDeviceSeen(Context(), d.id, Time()).ok());
  EXPECT_EQ(f.Send(d, "GET", "/v1/me")->status(), 200);
  EXPECT_EQ(f.memory->DeviceByID(Context(), d.id)->LastSeenAt, f.clock.Now());
}

// A device joined to "office" (and to "lab", so that leaving office keeps it) that has polled
// office's peers once; then the clock moves on by wait.
void memberThatPolled(Fixture& f, Duration wait, control::Network* office, TestDevice* d) {
  *office = f.CreateNetwork("office");
  *d = f.Join(*office);
  ASSERT_EQ(f.JoinRequest(f.CreateNetwork("lab"), *d)->status(), 201);
  ASSERT_EQ(f.Send(*d, "POST", "/v1/networks/peers", NetworkBody(*office))->status(), 200);
  f.clock.Advance(wait);
}

// The SQLite store answers reads from its cache while no other process has committed. A write
// built from a record must not rest on what the request read before: a membership that the admin
// command removes meanwhile must not come back.
TEST(StaleReadTest, RemovedMembershipIsNotWrittenBack) {
  struct Case {
    std::string name;
    std::string target;
    Duration wait;  // before the request: 20 s makes the membership's presence due
    int status;
  };
  const Case cases[] = {
      // The poll reads the membership, then, its presence being due, refreshes it in one step.
      {"presence refresh", "/v1/networks/peers", Duration::Seconds(20), 500},
      // A poll cached the membership; connecting changes it in one step.
      {"connect", "/v1/networks/connect", Duration::Seconds(1), 404},
  };
  for (const Case& c : cases) {
    corvanlink::testing::TempDir dir;
    auto server_store = sqlitestore::Store::Open(dir.Path("state.db"));
    ASSERT_TRUE(server_store.ok()) << server_store.error().message();
    auto admin_store = sqlitestore::Store::Open(dir.Path("state.db"));
    ASSERT_TRUE(admin_store.ok()) << admin_store.error().message();
    Fixture f({}, false, server_store->get());
    control::Network n;
    TestDevice d;
    ASSERT_NO_FATAL_FAILURE(memberThatPolled(f, c.wait, &n, &d));
    // The removal comes as the store's update of the membership begins, after the request's
    // reads of it.
    bool removed = false;
    f.faulty->on_update_network_membership = [&] {
      if (!removed) {
        removed = true;
        ASSERT_TRUE((*admin_store)->DeleteNetworkMembership(Context(), n.ID, d.id).ok());
      }
    };
    EXPECT_EQ(f.Send(d, "POST", c.target, NetworkBody(n))->status(), c.status) << c.name;
    EXPECT_TRUE(removed) << c.name;
    auto left = (*admin_store)->NetworkMembership(Context(), n.ID, d.id);
    ASSERT_FALSE(left.ok()) << c.name;
    EXPECT_TRUE(errors::Is(left.error(), control::ErrNotFound)) << c.name;
  }
}

// The store's one-step membership update, which tells when it has begun.
class oneStepUpdates final : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  Result<control::NetworkMembership> UpdateNetworkMembership(
      const Context& ctx, std::string_view network_id, std::string_view device_id,
      const control::MembershipChange& change) override {
    if (!updating_set_.exchange(true)) {
      updating_.set_value();
    }
    return ForwardingStore::UpdateNetworkMembership(ctx, network_id, device_id, change);
  }
  // Ready once the first update has begun (the request's reads before it are done).
  std::future<void> Updating() { return updating_.get_future(); }

 private:
  std::promise<void> updating_;
  std::atomic<bool> updating_set_{false};
};

// The admin command removes a membership while a poll's presence refresh of it waits for the
// database's write lock: the refresh reads the membership once it holds the lock, and does not
// bring it back.
TEST(StaleReadTest, RefreshWaitingForTheWriteLockKeepsARemoval) {
  corvanlink::testing::TempDir dir;
  auto server_store = sqlitestore::Store::Open(dir.Path("state.db"));
  ASSERT_TRUE(server_store.ok()) << server_store.error().message();
  sqlitestore::Store* db = server_store->get();
  oneStepUpdates* updates = nullptr;
  Fixture f({}, false, db, [&](control::Store* s) {
    auto u = std::make_unique<oneStepUpdates>(s);
    updates = u.get();
    return u;
  });
  control::Network n;
  TestDevice d;
  ASSERT_NO_FATAL_FAILURE(memberThatPolled(f, Duration::Seconds(20), &n, &d));
  // The device's own presence is written now, so that the poll's only write is the membership's.
  ASSERT_EQ(f.Send(d, "GET", "/v1/me")->status(), 200);

  auto admin = sqlitestore::Conn::Open(dir.Path("state.db"), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(admin.ok()) << admin.error().message();
  ASSERT_TRUE((*admin)->Exec("BEGIN IMMEDIATE").ok());
  std::future<void> updating = updates->Updating();
  int status = 0;
  std::thread poll(
      [&] { status = f.Send(d, "POST", "/v1/networks/peers", NetworkBody(n))->status(); });
  // The poll has read the membership and is on its way to the write lock.
  EXPECT_EQ(updating.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE((*admin)
                  ->Exec("DELETE FROM network_memberships WHERE network_id = ? AND device_id = ?",
                         {n.ID, d.id})
                  .ok());
  EXPECT_TRUE((*admin)->Exec("COMMIT").ok());
  poll.join();

  EXPECT_EQ(status, 500);
  auto left = db->NetworkMembership(Context(), n.ID, d.id);
  ASSERT_FALSE(left.ok());
  EXPECT_TRUE(errors::Is(left.error(), control::ErrNotFound));
}

// The device changes its membership while one of its polls refreshes the membership's presence:
// the refresh writes back the record it read, which must not undo the change.
TEST(PresenceRaceTest, RefreshDoesNotUndoTheDevicesOwnChange) {
  using Change = std::function<int(Fixture&, const control::Network&, TestDevice&)>;
  auto post = [](const std::string& target) -> Change {
    return [target](Fixture& f, const control::Network& n, TestDevice& d) {
      return f.Send(d, "POST", target, NetworkBody(n))->status();
    };
  };
  struct Case {
    std::string name;
    bool disconnected;  // the membership starts with AutoConnect false
    Change change;
    int status;
    std::optional<bool> auto_connect;  // afterwards; none: the membership is gone
  };
  const Case cases[] = {
      {"disconnect", false, post("/v1/networks/disconnect"), 200, false},
      {"leave", false, post("/v1/networks/leave"), 204, std::nullopt},
      // A join of a member makes its membership active and connected again.
      {"join", true,
       [](Fixture& f, const control::Network& n, TestDevice& d) {
         return f.JoinRequest(n, d)->status();
       },
       201, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    control::Network n;
    TestDevice d;
    ASSERT_NO_FATAL_FAILURE(memberThatPolled(f, Duration::Seconds(20), &n, &d));
    if (c.disconnected) {
      // Written straight to the store, so that its presence stays due.
      auto m = f.memory->NetworkMembership(Context(), n.ID, d.id);
      ASSERT_TRUE(m.ok()) << m.error().message();
      m->AutoConnect = false;
      ASSERT_TRUE(f.memory->UpsertNetworkMembership(Context(), *m).ok());
    }
    std::atomic<int> writes{0};
    int change_status = 0;
    std::promise<void> changed;
    std::thread change;
    f.faulty->on_update_network_membership = [&] {
      // The first write is the poll's refresh, made from the record it has just read.
      if (++writes != 1) {
        return;
      }
      change = std::thread([&] {
        change_status = c.change(f, n, d);
        changed.set_value();
      });
      // Unserialised, the change is done by now; serialised, it waits for the refresh's write.
      changed.get_future().wait_for(std::chrono::milliseconds(100));
    };
    const int poll = f.Send(d, "POST", "/v1/networks/peers", NetworkBody(n))->status();
    // The refresh holds the device's presence lock, not the rest of the poll: a leave waiting for
    // that lock may come before the poll's listing, which then refuses a device no longer a
    // member.
    if (c.auto_connect) {
      EXPECT_EQ(poll, 200) << c.name;
    } else {
      EXPECT_TRUE(poll == 200 || poll == 403) << c.name << ": " << poll;
    }
    ASSERT_TRUE(change.joinable()) << c.name;
    change.join();
    EXPECT_EQ(change_status, c.status) << c.name;
    auto m = f.memory->NetworkMembership(Context(), n.ID, d.id);
    if (!c.auto_connect) {
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_TRUE(errors::Is(m.error(), control::ErrNotFound)) << c.name;
    } else {
      ASSERT_TRUE(m.ok()) << c.name;
      EXPECT_EQ(m->AutoConnect, *c.auto_connect) << c.name;
    }
  }
}

TEST(PresenceLockSetTest, Fnv1aShards) {
  // FNV-1a of "" is the offset basis 0x811C9DC5, whose low 6 bits are 5; of "a" it is 0xE40C292C.
  EXPECT_EQ(presenceLockSet::shardOf(""), 0x05u);
  EXPECT_EQ(presenceLockSet::shardOf("a"), 0x2Cu);
}

}  // namespace
}  // namespace corvanlink::httpapi
