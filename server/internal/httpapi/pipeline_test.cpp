// The admission pipeline: every refusal looks the same from outside, in the order of the checks.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "client/proof.h"
#include "platform/base64url.h"
#include "server/internal/control/errors.h"
#include "server/internal/httpapi/testing.h"

namespace corvanlink::httpapi {
namespace {

using testing::Fixture;
using testing::RawRequest;
using testing::TestDevice;

void ExpectBareRefusal(const http::BufferedResponse& res, int status, bool http1,
                       const std::string& what) {
  EXPECT_EQ(res.status(), status) << what;
  EXPECT_EQ(res.body(), "") << what;
  EXPECT_EQ(res.headers().Get("Cache-Control"), "no-store") << what;
  EXPECT_EQ(res.headers().Get("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(res.headers().Get("Connection"), http1 ? "close" : "") << what;
}

TEST(NewServerTest, DefaultsAndErrors) {
  control::MemoryStore store;
  auto sessions = *control::NewSessionManager(Duration::Hours(1), 10, 2);
  EXPECT_EQ(NewServer(nullptr, sessions.get(), {}).error().message(),
            "control store and session manager are required");
  EXPECT_EQ(NewServer(&store, nullptr, {}).error().message(),
            "control store and session manager are required");
  EXPECT_EQ(NewServer(&store, sessions.get(), {.MaxBodyBytes = 1048577}).error().message(),
            "max body bytes must not exceed 1048576");
  EXPECT_EQ(NewServer(&store, sessions.get(), {.MaxBodyBytes = -1}).error().message(),
            "max body bytes must not exceed 1048576");
  EXPECT_EQ(NewServer(&store, sessions.get(), {.MaxInFlightRequests = 4097}).error().message(),
            "max in-flight requests must be between 1 and 4096");
  EXPECT_TRUE(NewServer(&store, sessions.get(), {.MaxBodyBytes = 1048576}).ok());
  // A key of the wrong length is replaced by a fresh one; the published key is its public half.
  auto a = *NewServer(&store, sessions.get(), {.TicketSigningKey = {1, 2, 3}});
  auto b = *NewServer(&store, sessions.get(), {});
  EXPECT_EQ(a->TicketPublicKey().size(), 43u);
  EXPECT_NE(a->TicketPublicKey(), b->TicketPublicKey());
  crypto::Ed25519PrivateKey key = *crypto::Ed25519PrivateKey::Generate();
  auto c =
      *NewServer(&store, sessions.get(),
                 {.TicketSigningKey = std::vector<uint8_t>(key.Raw().begin(), key.Raw().end())});
  EXPECT_EQ(c->TicketPublicKey(), base64url::Encode(key.PublicKey()));
}

class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() : network_(f_.CreateNetwork("office")), device_(f_.Join(network_)) {}

  // A correctly signed GET /v1/me with its token, as a raw request to be spoilt.
  RawRequest SignedMe() {
    RawRequest req;
    req.headers = {{"X-Request-Proof", f_.Proof(client::ProofSigner::ForDevice(device_.key), "GET",
                                                "/v1/me", "", device_.token)},
                   {"Authorization", "Bearer " + device_.token}};
    return req;
  }

  Fixture f_;
  control::Network network_;
  TestDevice device_;
};

TEST_F(PipelineTest, AdmitsASignedRequest) {
  auto res = f_.Serve(SignedMe());
  EXPECT_EQ(res->status(), 200) << res->body();
  EXPECT_EQ(res->headers().Get("Cache-Control"), "no-store");
  EXPECT_EQ(res->headers().Get("Connection"), "");
}

TEST_F(PipelineTest, EnvelopeRefusals) {
  struct Case {
    std::string name;
    std::function<void(RawRequest&)> spoil;
  } cases[] = {
      {"expect 100-continue",
       [](RawRequest& r) {
         r.headers.push_back({"Expect", "100-continue"});
       }},
      {"chunked",
       [](RawRequest& r) {
         r.headers.push_back({"Transfer-Encoding", "chunked"});
         r.content_length = -1;
       }},
      {"unknown length", [](RawRequest& r) { r.content_length = -1; }},
      {"two proofs", [](RawRequest& r) { r.headers.push_back(r.headers[0]); }},
      {"no proof", [](RawRequest& r) { r.headers.erase(r.headers.begin()); }},
      {"two authorizations", [](RawRequest& r) { r.headers.push_back(r.headers[1]); }},
      {"malformed proof", [](RawRequest& r) { r.headers[0].second = "v1 garbage"; }},
      {"route with trailing slash", [](RawRequest& r) { r.target = "/v1/me/"; }},
      {"lower-case method", [](RawRequest& r) { r.method = "get"; }},
  };
  for (const auto& c : cases) {
    RawRequest req = SignedMe();
    c.spoil(req);
    ExpectBareRefusal(*f_.Serve(req), 404, true, c.name);
  }
  // On HTTP/2 the answer is the same without the connection header.
  RawRequest h2 = SignedMe();
  h2.proto = "HTTP/2.0";
  h2.headers.push_back(h2.headers[0]);
  ExpectBareRefusal(*f_.Serve(h2), 404, false, "http/2");
}

TEST_F(PipelineTest, BodySizeBoundaryAndDeclaredLength) {
  Fixture small({.MaxBodyBytes = 300});
  control::Network n = small.CreateNetwork("lab");
  TestDevice d = small.Join(n);
  // Exactly the limit passes admission (the rename then refuses the body as JSON: 400).
  std::string body(300, ' ');
  EXPECT_EQ(small.Send(d, "POST", "/v1/devices/rename", body)->status(), 400);
  ExpectBareRefusal(*small.Send(d, "POST", "/v1/devices/rename", body + " "), 404, true,
                    "one byte over");
  // A proof whose size differs from Content-Length, though its hash matches the body.
  RawRequest req;
  req.method = "POST";
  req.target = "/v1/devices/rename";
  req.body = R"({"name":"x"})";
  req.headers = {{"X-Request-Proof", small.Proof(client::ProofSigner::ForDevice(d.key), "POST",
                                                 req.target, req.body, d.token)},
                 {"Authorization", "Bearer " + d.token}};
  req.content_length = static_cast<int64_t>(req.body.size()) + 1;
  ExpectBareRefusal(*small.Serve(req), 404, true, "size differs");
}

TEST_F(PipelineTest, ProofTimeWindow) {
  RawRequest old = SignedMe();
  f_.clock.Advance(Duration::Seconds(300));
  EXPECT_EQ(f_.Serve(old)->status(), 200);
  RawRequest older = SignedMe();
  f_.clock.Advance(Duration::Seconds(301));
  ExpectBareRefusal(*f_.Serve(older), 404, true, "301 s old");
}

// A device clock running 200 s fast: its proof stays fresh until 500 s after it was accepted, and
// its nonce must be remembered that long, for each kind of nonce the guard keeps.
TEST(PipelineReplayTest, NonceOfAProofStampedAheadIsKeptWhileTheProofIsFresh) {
  struct Case {
    std::string name;
    int accepted;
    // Makes the request to replay, stamped at the fixture's clock.
    std::function<RawRequest(Fixture&, TestDevice&, const control::Network&)> make;
    // Session nonces travel in the body: each send gets a fresh proof around the same body.
    bool fresh_proof = false;
  } cases[] = {
      {"device proof", 200,
       [](Fixture& f, TestDevice& d, const control::Network&) {
         RawRequest req;
         req.headers = {{"X-Request-Proof", f.Proof(client::ProofSigner::ForDevice(d.key), "GET",
                                                    "/v1/me", "", d.token)},
                        {"Authorization", "Bearer " + d.token}};
         return req;
       }},
      {"join proof", 201,
       [](Fixture& f, TestDevice&, const control::Network& n) {
         TestDevice joiner{.key = *crypto::Ed25519PrivateKey::Generate(), .name = "joiner"};
         joiner.id = client::DeviceID(joiner.key.PublicKey());
         return f.JoinRaw(n, joiner);
       }},
      {"session nonce", 201,
       [](Fixture& f, TestDevice& d, const control::Network&) {
         return RawRequest{
             .method = "POST", .target = "/v1/sessions", .body = f.SessionBody(d, f.clock.Now())};
       },
       true},
  };
  for (const auto& c : cases) {
    Fixture f;
    control::Network network = f.CreateNetwork("office");
    TestDevice device = f.Join(network);
    const Time start = f.clock.Now();
    f.clock.Set(start.Add(Duration::Seconds(200)));
    RawRequest req = c.make(f, device, network);
    f.clock.Set(start);
    auto send = [&] {
      if (!c.fresh_proof) {
        return f.Serve(req);
      }
      return f.Send(device, req.method, req.target, req.body, {}, false);
    };
    EXPECT_EQ(send()->status(), c.accepted) << c.name;
    for (int64_t at : {350, 450}) {
      f.clock.Set(start.Add(Duration::Seconds(at)));
      EXPECT_EQ(send()->status(), 404) << c.name << " replayed at +" << at << " s";
    }
  }
}

TEST_F(PipelineTest, ReplayBlockedAndUnknownDevices) {
  RawRequest req = SignedMe();
  EXPECT_EQ(f_.Serve(req)->status(), 200);
  ExpectBareRefusal(*f_.Serve(req), 404, true, "replayed");

  // An unknown device signs correctly but is not in the store.
  TestDevice stranger{.key = *crypto::Ed25519PrivateKey::Generate()};
  stranger.id = client::DeviceID(stranger.key.PublicKey());
  ExpectBareRefusal(
      *f_.Send(stranger, "POST", "/v1/sessions", f_.SessionBody(stranger, f_.clock.Now())), 404,
      true, "unknown device");

  // A blocked device: refused, and its nonce is still used up.
  ASSERT_TRUE(f_.memory->BlockDevice(Context(), device_.id, f_.clock.Now()).ok());
  RawRequest blocked = SignedMe();
  ExpectBareRefusal(*f_.Serve(blocked), 404, true, "blocked");
  ASSERT_TRUE(f_.memory->UnblockDevice(Context(), device_.id).ok());
  ExpectBareRefusal(*f_.Serve(blocked), 404, true, "blocked nonce reused after unblock");
}

TEST_F(PipelineTest, SessionAndProofKindRules) {
  TestDevice other = f_.Join(network_, "phone");
  auto signer = client::ProofSigner::ForDevice(device_.key);
  struct Case {
    std::string name;
    std::string method, target, body;
    std::string signed_token;                  // the token the proof covers
    std::optional<std::string> authorization;  // the header sent
  } cases[] = {
      {"me without token", "GET", "/v1/me", "", "", std::nullopt},
      {"another device's token", "GET", "/v1/me", "", other.token, "Bearer " + other.token},
      {"proof over another token", "GET", "/v1/me", "", other.token, "Bearer " + device_.token},
      {"unknown token", "GET", "/v1/me", "", "nope", "Bearer nope"},
      {"session creation with a token", "POST", "/v1/sessions",
       f_.SessionBody(device_, f_.clock.Now()), device_.token, "Bearer " + device_.token},
  };
  for (const auto& c : cases) {
    RawRequest req{.method = c.method, .target = c.target, .body = c.body};
    req.headers.push_back(
        {"X-Request-Proof", f_.Proof(signer, c.method, c.target, c.body, c.signed_token)});
    if (c.authorization) {
      req.headers.push_back({"Authorization", *c.authorization});
    }
    ExpectBareRefusal(*f_.Serve(req), 404, true, c.name);
  }
}

TEST_F(PipelineTest, JoinProofOnlyOnJoinRoute) {
  TestDevice d{.key = *crypto::Ed25519PrivateKey::Generate(), .name = "x"};
  d.id = client::DeviceID(d.key.PublicKey());
  auto ok = f_.JoinRequest(network_, d);
  EXPECT_EQ(ok->status(), 201);
  auto withAuth = f_.JoinRequest(network_, d, "", {{"Authorization", "Bearer abc"}});
  ExpectBareRefusal(*withAuth, 404, true, "join with authorization");
  auto elsewhere = f_.JoinRequest(network_, d, "", {}, "/v1/networks/leave");
  ExpectBareRefusal(*elsewhere, 404, true, "join proof on leave");
}

TEST_F(PipelineTest, RateLimits) {
  // The device limit is per route: the 121st request to one route in the window gets 429.
  for (int i = 0; i < 120; ++i) {
    ASSERT_EQ(f_.Send(device_, "GET", "/v1/me")->status(), 200) << i;
  }
  ExpectBareRefusal(*f_.Send(device_, "GET", "/v1/me"), 429, true, "121st");
  EXPECT_EQ(f_.Send(device_, "GET", "/v1/networks")->status(), 200);
  f_.clock.Advance(Duration::Seconds(60));
  EXPECT_EQ(f_.Send(device_, "GET", "/v1/me")->status(), 200);

  // Session creation: 20 per device per window (one was made by Join), the 21st gets 429.
  TestDevice fresh = f_.Join(network_, "tablet");
  for (int i = 0; i < 19; ++i) {
    ASSERT_EQ(f_.CreateSession(fresh)->status(), 201) << i;
  }
  ExpectBareRefusal(*f_.CreateSession(fresh), 429, true, "21st session");
}

TEST(PipelineGateTest, RequestsBeyondTheInFlightLimitAreRefusedNotQueued) {
  Fixture f({.MaxInFlightRequests = 1});
  control::Network net = f.CreateNetwork("office");
  TestDevice d = f.Join(net);
  // The first request holds the only slot while its signer is looked up.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> block_once{true};
  f.faulty->on_device_by_id = [&] {
    if (block_once.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  };
  std::future<int> first = std::async(std::launch::async, [&] {
    TestDevice copy = d;
    return f.Send(copy, "GET", "/v1/me")->status();
  });
  entered.get_future().wait();
  TestDevice again = d;
  ExpectBareRefusal(*f.Send(again, "GET", "/v1/me"), 404, true, "gate full");
  // The operator learns which capacity refused.
  std::vector<boost::json::object> records = f.LogRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("msg").as_string(), "capacity reached");
  EXPECT_EQ(records[0].at("capacity").as_string(), "in_flight_requests");
  EXPECT_EQ(records[0].at("size").as_int64(), 1);
  release.set_value();
  EXPECT_EQ(first.get(), 200);
  // The slot came back with the first answer.
  EXPECT_EQ(f.Send(again, "GET", "/v1/me")->status(), 200);
}

TEST_F(PipelineTest, JoinRateLimitIsA404) {
  // Join already used once by the fixture's device; 19 more pass, the 21st is 404.
  for (int i = 0; i < 19; ++i) {
    TestDevice d{.key = *crypto::Ed25519PrivateKey::Generate(), .name = "d" + std::to_string(i)};
    d.id = client::DeviceID(d.key.PublicKey());
    ASSERT_EQ(f_.JoinRequest(network_, d)->status(), 201) << i;
  }
  TestDevice d{.key = *crypto::Ed25519PrivateKey::Generate(), .name = "late"};
  ExpectBareRefusal(*f_.JoinRequest(network_, d), 404, true, "21st join");
}

TEST_F(PipelineTest, IngressLimitPerSource) {
  Fixture tight({.IngressRateLimitMax = 2});
  control::Network n = tight.CreateNetwork("lab");
  RawRequest junk;  // refused anyway, but it still counts against its source
  EXPECT_EQ(tight.Serve(junk)->status(), 404);
  EXPECT_EQ(tight.Serve(junk)->status(), 404);
  // The third from the same source is refused before anything else: even a valid join.
  TestDevice d{.key = *crypto::Ed25519PrivateKey::Generate(), .name = "x"};
  EXPECT_EQ(tight.JoinRequest(n, d)->status(), 404);
  // The same join from another source passes.
  tight.remote_addr = "192.0.2.11:1";
  EXPECT_EQ(tight.JoinRequest(n, d)->status(), 201);
}

// An IPv6 source is its /64: a client cannot escape its limit by moving within its prefix.
TEST(PipelineSourceTest, IngressLimitKeysIPv6ByItsSlash64) {
  struct Case {
    std::string first, second;  // two peers, each sending two requests, the limit 2
    bool second_refused;
  } cases[] = {
      {"[2001:db8:1:2::1]:1", "[2001:db8:1:2:ffff:ffff:ffff:ffff]:1", true},
      {"[2001:db8:1:2::1]:1", "[2001:db8:1:3::1]:1", false},
      {"192.0.2.1:1", "192.0.2.2:1", false},
      {"[::ffff:192.0.2.1]:1", "192.0.2.1:2", true},
  };
  for (const auto& c : cases) {
    Fixture f({.IngressRateLimitMax = 2});
    RawRequest junk{.remote_addr = c.first};
    EXPECT_EQ(f.Serve(junk)->status(), 404);
    EXPECT_EQ(f.Serve(junk)->status(), 404);
    control::Network n = f.CreateNetwork("lab");
    TestDevice d{.key = *crypto::Ed25519PrivateKey::Generate(), .name = "x"};
    f.remote_addr = c.second;
    EXPECT_EQ(f.JoinRequest(n, d)->status(), c.second_refused ? 404 : 201)
        << c.first << " then " << c.second;
  }
}

// Requests that fail the checks of who sent them, from many sources and more than the old global
// ceiling, never refuse a device that proves itself; they are still refused themselves.
TEST_F(PipelineTest, FailedRequestsSpendABudgetOfTheirOwn) {
  constexpr int kSources = 26;
  constexpr int kPerSource = 10000;  // under the per-source limit of 12000
  RawRequest junk;
  for (int s = 0; s < kSources; ++s) {
    junk.remote_addr = "198.51.100." + std::to_string(s) + ":1";
    for (int i = 0; i < kPerSource; ++i) {
      ASSERT_EQ(f_.Serve(junk)->status(), 404);
    }
  }
  EXPECT_EQ(f_.Send(device_, "GET", "/v1/me")->status(), 200);
  TestDevice d{.key = *crypto::Ed25519PrivateKey::Generate(), .name = "new"};
  d.id = client::DeviceID(d.key.PublicKey());
  EXPECT_EQ(f_.JoinRequest(network_, d)->status(), 201);

  // Spent budget or not, what fails the checks is refused: an unknown device, a known device's
  // identity with a signature by another key.
  TestDevice stranger{.key = *crypto::Ed25519PrivateKey::Generate()};
  stranger.id = client::DeviceID(stranger.key.PublicKey());
  ExpectBareRefusal(
      *f_.Send(stranger, "POST", "/v1/sessions", f_.SessionBody(stranger, f_.clock.Now())), 404,
      true, "unknown device");
  TestDevice impostor = device_;
  impostor.key = stranger.key;
  ExpectBareRefusal(*f_.Send(impostor, "GET", "/v1/me"), 404, true, "wrong key");
  EXPECT_EQ(f_.Send(device_, "GET", "/v1/networks")->status(), 200);
}

TEST_F(PipelineTest, DeviceDeletedBeforePresenceRefreshLosesSessions) {
  // The pipeline reads the device once for the signature, then again for presence (it is due:
  // time moved on). The second read fails as if the device had just been deleted.
  f_.clock.Advance(Duration::Seconds(20));
  f_.faulty->device_by_id_error = control::ErrNotFound;
  f_.faulty->device_by_id_passes = 1;
  EXPECT_EQ(f_.Send(device_, "GET", "/v1/me")->status(), 404);
  f_.faulty->device_by_id_error.reset();
  EXPECT_FALSE(f_.sessions->AuthenticateBearerToken("Bearer " + device_.token).Live);
}

TEST_F(PipelineTest, AuditsServerErrorsOnly) {
  f_.clock.Advance(Duration::Seconds(20));
  f_.faulty->device_by_id_error = NewError("disk on fire");
  f_.faulty->device_by_id_passes = 1;
  EXPECT_EQ(f_.Send(device_, "GET", "/v1/me")->status(), 500);
  f_.faulty->device_by_id_error.reset();
  // A lookup failure at the signer step is a 404 and logs the operation, not the error text.
  f_.faulty->device_by_id_error = NewError("disk on fire");
  EXPECT_EQ(f_.Send(device_, "GET", "/v1/me")->status(), 404);
  f_.faulty->device_by_id_error.reset();
  f_.Send(device_, "GET", "/v1/me/");  // 404, not audited

  std::vector<boost::json::object> logs = f_.LogRecords();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].at("msg"), "control plane request failed");
  EXPECT_EQ(logs[0].at("level"), "ERROR");
  EXPECT_EQ(logs[0].at("method"), "GET");
  EXPECT_EQ(logs[0].at("route"), "devices.me");
  EXPECT_EQ(logs[0].at("status"), 500);
  EXPECT_TRUE(logs[0].at("duration_ms").is_int64());
  EXPECT_EQ(logs[1].at("msg"), "control plane operation failed");
  EXPECT_EQ(logs[1].at("operation"), "device_proof_lookup");
  EXPECT_EQ(logs[1].size(), 4u);
}

}  // namespace
}  // namespace corvanlink::httpapi
