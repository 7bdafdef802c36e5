// The API end to end: the real server process on loopback, driven by devices that speak through
// libcurl, over HTTP/1.1 (insecure development mode) and HTTP/2 over TLS, on both stores.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "client/membership_ticket.h"
#include "client/proof.h"
#include "platform/http/http_testing.h"
#include "tests/apiclient/apiclient.h"
#include "tests/server_process/process.h"

namespace corvanlink::e2e {
namespace {

namespace json = boost::json;
using apiclient::Connection;
using apiclient::Device;
using apiclient::Response;

constexpr std::string_view kNetwork = "office";
constexpr std::string_view kSecret = "correct horse battery staple, twice over";

// One combination of store backend and transport; the suite runs all four listed at the
// instantiation below.
struct Setup {
  std::string store;  // "json" or "sqlite"
  bool http2;         // HTTP/2 over TLS, else HTTP/1.1 in insecure mode
};

// Suffixes test names with the combination, for example "json_h1" or "sqlite_h2".
std::string SetupName(const ::testing::TestParamInfo<Setup>& info) {
  return info.param.store + (info.param.http2 ? "_h2" : "_h1");
}

// Names the setup in test listings instead of dumping its bytes.
void PrintTo(const Setup& s, std::ostream* os) {
  *os << s.store << (s.http2 ? " over HTTP/2" : " over HTTP/1.1");
}

// The join key pair is slow to derive (600 000 PBKDF2 rounds): once per process.
const requestproof::JoinKeyPair& JoinKey() {
  static const requestproof::JoinKeyPair pair = *client::DeriveJoinKeyPair(kNetwork, kSecret);
  return pair;
}

// boost::json throws if the body is not valid JSON or not an object, which ends the test with an
// exception rather than a failed expectation.
json::object Body(const Response& r) { return json::parse(r.body).as_object(); }
std::string Str(const json::value& v) { return std::string(v.as_string()); }

class APIEndToEndTest : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the created directory's name afterwards.
    char tmpl[] = "/tmp/corvanlink-api-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string secret_file = dir_ + "/join.secret";
    // The temporary stream is flushed and closed at the end of this statement, before chmod and
    // the admin command read the file.
    std::ofstream(secret_file) << kSecret << "\n";
    ::chmod(secret_file.c_str(), 0600);
    // The network is created through the admin command with the same store settings the server
    // will use, so the server finds it when it starts.
    CommandResult created = Admin(
        {"networks", "create", "-name", std::string(kNetwork), "-join-secret-file", secret_file});
    ASSERT_EQ(created.status, 0) << created.out << created.err;
  }

  // Stops a running server with SIGTERM and waits up to 10 s; remove_all takes an error_code so a
  // cleanup failure does not throw.
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      server_->Wait(Millis(10000));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Admin commands and the server share one backend and path, for example dir_/store.json for the
  // JSON store.
  std::vector<std::string> StoreEnv() const {
    return {"CORVANLINK_STORE_BACKEND=" + GetParam().store,
            "CORVANLINK_STORE_PATH=" + dir_ +
                (GetParam().store == "json" ? "/store.json" : "/store.db")};
  }

  CommandResult Admin(std::vector<std::string> args) {
    std::vector<std::string> argv = {CORVANLINK_SERVER_BIN, "admin"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, Millis(30000), StoreEnv());
  }

  // The extra settings are appended after the defaults, on top of either the TLS certificate pair
  // (HTTP/2) or insecure mode (HTTP/1.1).
  void StartServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = StoreEnv();
    if (GetParam().http2) {
      env.push_back("CORVANLINK_SERVER_TLS_CERT=" + http::testing::SharedTestCert().cert_file);
      env.push_back("CORVANLINK_SERVER_TLS_KEY=" + http::testing::SharedTestCert().key_file);
    } else {
      env.push_back("CORVANLINK_SERVER_ALLOW_INSECURE=1");
    }
    env.insert(env.end(), extra.begin(), extra.end());
    // The wait matches any line containing "control plane listen"; only a line containing "control
    // plane listening" counts as started, otherwise a fresh free port is tried, for up to three
    // attempts. The loop also does nothing while server_ is still set.
    for (int attempt = 0; attempt < 3 && !server_; ++attempt) {
      std::string addr = "127.0.0.1:" + std::to_string(FreePort());
      std::vector<std::string> with_addr = env;
      with_addr.push_back("CORVANLINK_API_BIND_ADDR=" + addr);
      auto p = ChildProcess::Start({CORVANLINK_SERVER_BIN}, with_addr);
      auto line = p->WaitForLine("control plane listen", Millis(15000));
      ASSERT_TRUE(line) << p->Stdout() << p->Stderr();
      if (line->find("control plane listening") != std::string::npos) {
        server_ = std::move(p);
        base_ = (GetParam().http2 ? "https://" : "http://") + addr;
      }
    }
    ASSERT_TRUE(server_);
  }

  std::unique_ptr<Connection> Connect() {
    return std::make_unique<Connection>(base_, GetParam().http2);
  }

  // Uses the network ID stored by the most recent Enrol; every Enrol joins the same network.
  std::string NetworkBody() const {
    return json::serialize(json::object{{"networkId", network_id_}});
  }

  // A device joined to the network with its session open.
  std::unique_ptr<Device> Enrol(Connection& conn, const std::string& name) {
    // Failures are reported with EXPECT because the helper returns a value; the caller still
    // receives the device.
    auto d = std::make_unique<Device>(conn);
    Result<Response> joined = d->Join(JoinKey(), kNetwork, name);
    EXPECT_TRUE(joined.ok());
    EXPECT_EQ(joined->status, 201) << joined->body;
    network_id_ = Str(Body(*joined).at("network").at("id"));
    Result<Response> session = d->OpenSession();
    EXPECT_EQ(session->status, 201) << session->body;
    return d;
  }

  // Checks the version libcurl actually negotiated, not just the one it asked for.
  void ExpectProtocol(const Response& r) {
    EXPECT_EQ(r.http_version, GetParam().http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
  }

  std::string dir_;
  std::string base_;
  std::string network_id_;
  std::unique_ptr<ChildProcess> server_;
};

TEST_P(APIEndToEndTest, LifeOfADevice) {
  StartServer();
  auto conn = Connect();
  auto a = Enrol(*conn, "alpha");
  auto b = Enrol(*conn, "beta");

  Response me = *a->Call("GET", "/v1/me");
  ASSERT_EQ(me.status, 200);
  ExpectProtocol(me);
  EXPECT_EQ(Str(Body(me).at("device").at("id")), a->id());
  EXPECT_EQ(me.Header("cache-control"), "no-store");

  // The name is trimmed before it is stored: " alpha-2 " comes back as "alpha-2".
  Response renamed = *a->Call("POST", "/v1/devices/rename", R"({"name":" alpha-2 "})");
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(Str(Body(renamed).at("device").at("name")), "alpha-2");

  // This list of two addresses is refused with 400. b's single address is accepted with 204 and
  // later appears as the one endpoint a sees for b.
  EXPECT_EQ(a->Call("PUT", "/v1/endpoints",
                    R"({"endpoints":[{"addr":"192.168.1.10:5000"},{"addr":"203.0.113.5:5000"}]})")
                ->status,
            400);
  EXPECT_EQ(
      b->Call("PUT", "/v1/endpoints", R"({"endpoints":[{"addr":"192.168.7.7:4000"}]})")->status,
      204);

  Response list = *a->Call("GET", "/v1/networks");
  ASSERT_EQ(list.status, 200);
  // Takes the first network of a's list and checks a's membership ticket against that network's
  // ticket public key.
  json::object entry = Body(list).at("networks").at(0).as_object();
  std::string ticket_key = Str(entry.at("network").at("ticketPublicKey"));
  auto claims = client::VerifyMembershipTicket(Str(entry.at("membership").at("ticket")), ticket_key,
                                               Time::Now(), Duration::Seconds(5));
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->DeviceID, a->id());

  Response pa = *a->Call("POST", "/v1/networks/peers", NetworkBody());
  Response pb = *b->Call("POST", "/v1/networks/peers", NetworkBody());
  ASSERT_EQ(pa.status, 200) << pa.body;
  ASSERT_EQ(pb.status, 200) << pb.body;
  json::object peer_of_a = Body(pa).at("peers").at(0).as_object();
  EXPECT_EQ(Str(peer_of_a.at("device").at("id")), b->id());
  // The peer pair shares one handshake key, the same whether read from a's side or b's.
  EXPECT_EQ(peer_of_a.at("handshakeKey"), Body(pb).at("peers").at(0).at("handshakeKey"));
  ASSERT_EQ(peer_of_a.at("endpoints").as_array().size(), 1u);
  EXPECT_EQ(Str(peer_of_a.at("endpoints").at(0).at("addr")), "192.168.7.7:4000");
  EXPECT_TRUE(client::VerifyMembershipTicket(Str(peer_of_a.at("membership").at("ticket")),
                                             ticket_key, Time::Now(), Duration::Seconds(5))
                  .ok());

  // Repeating the poll with If-None-Match set to the tag must give 304 with an empty body while
  // nothing has changed.
  std::string tag = pa.Header("etag");
  ASSERT_FALSE(tag.empty());
  Response same = *a->Call("POST", "/v1/networks/peers", NetworkBody(), {{"If-None-Match", tag}});
  // The counter-based tag also moves with the network's ticket epoch; a new epoch between the
  // two polls gives a fresh 200, so allow one retry.
  if (same.status == 200) {
    tag = same.Header("etag");
    same = *a->Call("POST", "/v1/networks/peers", NetworkBody(), {{"If-None-Match", tag}});
  }
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");

  // Renaming b changes what a sees, so the old tag now gets 200, a different tag and the new name.
  ASSERT_EQ(b->Call("POST", "/v1/devices/rename", R"({"name":"beta-2"})")->status, 200);
  Response changed =
      *a->Call("POST", "/v1/networks/peers", NetworkBody(), {{"If-None-Match", tag}});
  ASSERT_EQ(changed.status, 200);
  EXPECT_NE(changed.Header("etag"), tag);
  EXPECT_EQ(Str(Body(changed).at("peers").at(0).at("device").at("name")), "beta-2");

  // Disconnecting leaves b a member but with an empty ticket and drops it from a's peers;
  // connecting gives it a ticket again.
  Response off = *b->Call("POST", "/v1/networks/disconnect", NetworkBody());
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(Str(Body(off).at("membership").at("ticket")), "");
  EXPECT_TRUE(
      Body(*a->Call("POST", "/v1/networks/peers", NetworkBody())).at("peers").as_array().empty());
  Response on = *b->Call("POST", "/v1/networks/connect", NetworkBody());
  ASSERT_EQ(on.status, 200);
  EXPECT_NE(Str(Body(on).at("membership").at("ticket")), "");

  EXPECT_EQ(b->Call("POST", "/v1/networks/leave", NetworkBody())->status, 204);
  // Its last membership gone, the device is gone too.
  EXPECT_EQ(b->Call("GET", "/v1/me")->status, 404);
}

// With the device route limit set to 5, every refused request below must look the same: 404, an
// empty body and the same headers.
TEST_P(APIEndToEndTest, AdmissionRefusals) {
  StartServer({"CORVANLINK_API_DEVICE_RATE_LIMIT_MAX=5"});
  auto conn = Connect();
  auto d = Enrol(*conn, "gamma");
  const std::string token = d->token();
  // Signs GET /v1/me with whatever token is passed, so a proof can be made over a token other than
  // the one sent.
  auto signedMe = [&](std::string_view tok) { return d->ProofHeader("GET", "/v1/me", "", tok); };
  client::ProofSigner signer = client::ProofSigner::ForDevice(d->key());
  std::array<uint8_t, 32> nonce{};
  ASSERT_TRUE(crypto::RandomBytes(nonce).ok());
  // Proofs dated 301 seconds in the past and 301 seconds in the future, both signed over the same
  // random nonce.
  std::string stale =
      *signer.Header(client::Request{.Method = "GET", .Path = "/v1/me", .AccessToken = token},
                     Time::Now().Add(-Duration::Seconds(301)), nonce);
  // A device clock that runs ahead is refused the same way.
  std::string ahead =
      *signer.Header(client::Request{.Method = "GET", .Path = "/v1/me", .AccessToken = token},
                     Time::Now().Add(Duration::Seconds(301)), nonce);
  // The proof is used once successfully here, so sending it again in the cases below is a replay.
  // This call also counts as the first /v1/me against the limit of 5.
  const std::string replayed = signedMe(token);
  ASSERT_EQ(conn->Do("GET", "/v1/me", "",
                     {{"X-Request-Proof", replayed}, {"Authorization", "Bearer " + token}})
                ->status,
            200);
  // A second live device whose token is valid but not d's.
  auto other = Enrol(*conn, "delta");
  // Leaving its only network deletes the device, and with it its session.
  auto gone = Enrol(*conn, "zeta");
  ASSERT_EQ(gone->Call("POST", "/v1/networks/leave", NetworkBody())->status, 204);

  struct Case {
    std::string name;
    std::string method, target;
    apiclient::HeaderList headers;
  } cases[] = {
      {"no proof", "GET", "/v1/me", {{"Authorization", "Bearer " + token}}},
      {"two proofs",
       "GET",
       "/v1/me",
       {{"X-Request-Proof", signedMe(token)},
        {"X-Request-Proof", signedMe(token)},
        {"Authorization", "Bearer " + token}}},
      {"expect",
       "GET",
       "/v1/me",
       {{"X-Request-Proof", signedMe(token)},
        {"Authorization", "Bearer " + token},
        {"Expect", "100-continue"}}},
      {"unknown route",
       "GET",
       "/v1/you",
       {{"X-Request-Proof", d->ProofHeader("GET", "/v1/you", "", token)},
        {"Authorization", "Bearer " + token}}},
      {"replayed proof",
       "GET",
       "/v1/me",
       {{"X-Request-Proof", replayed}, {"Authorization", "Bearer " + token}}},
      {"stale proof",
       "GET",
       "/v1/me",
       {{"X-Request-Proof", stale}, {"Authorization", "Bearer " + token}}},
      {"proof dated too far ahead",
       "GET",
       "/v1/me",
       {{"X-Request-Proof", ahead}, {"Authorization", "Bearer " + token}}},
      {"session of a deleted device",
       "GET",
       "/v1/me",
       {{"X-Request-Proof", gone->ProofHeader("GET", "/v1/me", "", gone->token())},
        {"Authorization", "Bearer " + gone->token()}}},
      {"no session", "GET", "/v1/me", {{"X-Request-Proof", signedMe("")}}},
      {"another device's token",
       "GET",
       "/v1/me",
       {{"X-Request-Proof", signedMe(other->token())},
        {"Authorization", "Bearer " + other->token()}}},
      {"token not the signed one",
       "GET",
       "/v1/me",
       {{"X-Request-Proof", signedMe("something-else")}, {"Authorization", "Bearer " + token}}},
  };
  for (const auto& c : cases) {
    Result<Response> r = conn->Do(c.method, c.target, "", c.headers);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status, 404) << c.name;
    EXPECT_EQ(r->body, "") << c.name;
    EXPECT_EQ(r->Header("cache-control"), "no-store") << c.name;
    EXPECT_EQ(r->Header("x-content-type-options"), "nosniff") << c.name;
    // HTTP/1.1 refusals close the connection; HTTP/2 answers carry no Connection header.
    EXPECT_EQ(r->Header("connection"), GetParam().http2 ? "" : "close") << c.name;
  }

  // The deleted device's session stays ended when the same key joins again.
  ASSERT_EQ(gone->Join(JoinKey(), kNetwork, "zeta")->status, 201);
  // After the re-join, the old token is still refused until a new session is opened.
  EXPECT_EQ(gone->Call("GET", "/v1/me")->status, 404);
  ASSERT_EQ(gone->OpenSession()->status, 201);
  EXPECT_EQ(gone->Call("GET", "/v1/me")->status, 200);

  // The device route limit (5 here): one /v1/me passed above, four more pass, then 429.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(d->Call("GET", "/v1/me")->status, 200) << i;
  }
  Response limited = *d->Call("GET", "/v1/me");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "");
  // Another route still answers 200, so the limit is counted per route.
  EXPECT_EQ(d->Call("GET", "/v1/networks")->status, 200);

  // A device blocked by the operator: seen at once with the SQLite store, which both processes
  // share; the JSON store is read by the server only when it starts.
  if (GetParam().store == "sqlite") {
    // other's requests are then refused with 404, like any other refusal.
    CommandResult blocked = Admin({"devices", "block", "-yes", "-device", other->id()});
    ASSERT_EQ(blocked.status, 0) << blocked.err;
    EXPECT_EQ(other->Call("GET", "/v1/networks")->status, 404);
  }
}

// Behind a trusted proxy each forwarded client has its own ingress budget; from anywhere else a
// forwarded address is ignored, so forging one buys nothing.
TEST_P(APIEndToEndTest, ForwardedClientAddressOnlyFromTrustedProxies) {
  constexpr int kIngressMax = 6;
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted proxy" : "untrusted peer");
    StartServer({"CORVANLINK_API_INGRESS_RATE_LIMIT_MAX=" + std::to_string(kIngressMax),
                 "CORVANLINK_TRUST_PROXY_HEADERS=1",
                 std::string("CORVANLINK_TRUSTED_PROXY_CIDRS=") +
                     (trusted ? "127.0.0.0/8" : "192.0.2.0/24")});
    auto conn = Connect();
    auto d = Enrol(*conn, "epsilon");  // two requests from the proxy's own address
    int passed = 0;
    // Sends at most kIngressMax + 1 requests, so in the trusted case the seventh must be the
    // refusal.
    while (passed <= kIngressMax) {
      Response r = *d->Call("GET", "/v1/me", "", {{"X-Forwarded-For", "198.51.100.7"}});
      if (r.status != 200) {
        EXPECT_EQ(r.status, 404);
        break;
      }
      ++passed;
    }
    EXPECT_EQ(passed, trusted ? kIngressMax : kIngressMax - 2);
    // A different forwarded address gets a fresh budget only when the proxy is trusted; otherwise
    // it shares the exhausted one.
    EXPECT_EQ(d->Call("GET", "/v1/me", "", {{"X-Forwarded-For", "198.51.100.8"}})->status,
              trusted ? 200 : 404);
    server_->Signal(SIGTERM);
    ASSERT_EQ(server_->Wait(Millis(10000)).value_or(-1), 0);
    // Resetting server_ is needed because StartServer's loop only starts a server while server_ is
    // empty; the next pass then gets a fresh process.
    server_.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, APIEndToEndTest,
                         ::testing::Values(Setup{"json", false}, Setup{"json", true},
                                           Setup{"sqlite", false}, Setup{"sqlite", true}),
                         SetupName);

}  // namespace
}  // namespace corvanlink::e2e
