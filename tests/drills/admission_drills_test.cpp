// Admission drills on the real server: a flood of requests that fail the checks of who sent them,
// from many loopback source addresses, must not cost a device that proves itself its answers; and
// a client behind a trusted proxy cannot pick the address its requests are counted under.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "client/proof.h"
#include "platform/http/http_testing.h"
#include "protocol/requestproof/requestproof.h"
#include "tests/apiclient/apiclient.h"
#include "tests/server_process/control_plane.h"

namespace corvanlink::e2e {
namespace {

using apiclient::Connection;
using apiclient::Device;
using http::testing::DialOptions;
using http::testing::H2Client;
using http::testing::TestConn;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kNetwork = "drills";
constexpr std::string_view kSecret = "drill join secret, long enough to pass";

const requestproof::JoinKeyPair& JoinKey() {
  static const requestproof::JoinKeyPair pair = *client::DeriveJoinKeyPair(kNetwork, kSecret);
  return pair;
}

// More failed requests than any global ceiling on them allowed before (250 000 in a window).
constexpr int64_t kFloodRequests = 350000;
// The flood gives up after this, whatever it reached.
constexpr auto kFloodGiveUp = std::chrono::seconds(240);
constexpr int kFloodThreads = 3;
constexpr int kSourcesPerThread = 32;
constexpr int kStreamsPerBatch = 32;
constexpr int kBatchesPerConnection = 64;

// One flooding thread: HTTP/2 connections from its own loopback addresses, taken in turn, each
// carrying batches of refused requests.
class Flooder {
 public:
  Flooder(std::string server, int index, std::vector<HeaderPairs> requests)
      : server_(std::move(server)), index_(index), requests_(std::move(requests)) {}

  // Until stop or the give-up time; counts the answers it got.
  void Run(const std::atomic<bool>& stop, std::atomic<int64_t>& answered,
           std::atomic<int64_t>& not_404) {
    std::vector<std::unique_ptr<H2Client>> conns(kSourcesPerThread);
    std::vector<int> batches(kSourcesPerThread);
    const auto start = std::chrono::steady_clock::now();
    size_t next_request = 0;
    for (int turn = 0; !stop.load() && std::chrono::steady_clock::now() - start < kFloodGiveUp;
         ++turn) {
      const int source = turn % kSourcesPerThread;
      std::unique_ptr<H2Client>& h2 = conns[source];
      if (!h2 || h2->closed()) {
        h2 = dial(source);
        if (!h2) {
          continue;
        }
      }
      std::vector<int32_t> ids;
      for (int i = 0; i < kStreamsPerBatch; ++i) {
        const HeaderPairs& headers = requests_[next_request++ % requests_.size()];
        ids.push_back(h2->Submit("GET", "/v1/me", headers));
      }
      h2->RunUntil(
          [&] {
            for (int32_t id : ids) {
              if (!h2->stream(id).done) {
                return false;
              }
            }
            return true;
          },
          Millis(5000));
      for (int32_t id : ids) {
        const H2Client::Stream& s = h2->stream(id);
        if (s.done) {
          answered.fetch_add(1);
          if (s.status != 404) {
            not_404.fetch_add(1);
          }
        }
      }
      // A new connection now and then: the client keeps a record of every stream it sent.
      if (++batches[source] == kBatchesPerConnection) {
        batches[source] = 0;
        h2.reset();
      }
    }
  }

 private:
  std::unique_ptr<H2Client> dial(int source) const {
    const std::string local =
        "127.1." + std::to_string(index_ + 1) + "." + std::to_string(source + 1);
    auto conn =
        TestConn::Dial(server_, DialOptions{.tls = true, .alpn = {"h2"}, .local_ip = local});
    return conn ? std::make_unique<H2Client>(std::move(conn)) : nullptr;
  }

  std::string server_;
  int index_;
  std::vector<HeaderPairs> requests_;
};

std::string peersBody(const std::string& network_id) {
  return boost::json::serialize(boost::json::object{{"networkId", network_id}});
}

// Requests without a proof, with the proof of a device nobody knows, and with a known device's
// identity under a signature that is not its, all from many sources and well past what the
// global ceiling used to allow; a known device polls its peers every second throughout.
TEST(AdmissionDrill, FloodOfFailedRequestsLeavesDevicesServed) {
  ASSERT_NE(::signal(SIGPIPE, SIG_IGN), SIG_ERR);
  ControlPlane plane("sqlite");
  ASSERT_EQ(plane.CreateNetwork(std::string(kNetwork), std::string(kSecret)), "");
  // A long window: the whole flood counts in one, as it would against the old ceiling.
  ASSERT_EQ(plane.Start(/*tls=*/true, {"CORVANLINK_API_INGRESS_RATE_LIMIT_WINDOW=30m"}), "");

  Connection conn(plane.base(), /*http2=*/true);
  Device device(conn);
  Result<apiclient::Response> joined = device.Join(JoinKey(), kNetwork, "poller");
  ASSERT_TRUE(joined.ok() && joined->status == 201);
  ASSERT_TRUE(device.OpenSession().ok() && !device.token().empty());
  const std::string network_id(boost::json::parse(joined->body).at("network").at("id").as_string());

  // The refused requests, made once and sent over and over: a bad signature is refused before
  // its nonce is looked at.
  Device stranger(conn);
  Result<requestproof::Proof> forged =
      requestproof::Parse(device.ProofHeader("GET", "/v1/me", "", device.token()));
  ASSERT_TRUE(forged.ok());
  forged->Signature[0] ^= 1;
  const std::vector<HeaderPairs> requests = {
      {},
      {{"X-Request-Proof", stranger.ProofHeader("GET", "/v1/me", "", "")}},
      {{"X-Request-Proof", requestproof::Format(*forged)},
       {"Authorization", "Bearer " + device.token()}},
  };

  std::atomic<bool> stop{false};
  std::atomic<int64_t> answered{0};
  std::atomic<int64_t> not_404{0};
  std::vector<std::thread> threads;
  threads.reserve(kFloodThreads);
  for (int t = 0; t < kFloodThreads; ++t) {
    threads.emplace_back(
        [&, t] { Flooder(plane.addr(), t, requests).Run(stop, answered, not_404); });
  }

  // Polls until the flood is done, and one more after.
  int polls = 0;
  int served = 0;
  std::string last_failure;
  std::string tag;
  const auto start = std::chrono::steady_clock::now();
  for (bool last = false; !last;) {
    last = answered.load() >= kFloodRequests ||
           std::chrono::steady_clock::now() - start >= kFloodGiveUp;
    client::HeaderList extra;
    if (!tag.empty()) {
      extra.push_back({"If-None-Match", tag});
    }
    Result<apiclient::Response> r =
        device.Call("POST", "/v1/networks/peers", peersBody(network_id), extra);
    ++polls;
    if (r.ok() && (r->status == 200 || r->status == 304)) {
      ++served;
      if (r->status == 200) {
        tag = r->Header("etag");
      }
    } else {
      last_failure = r.ok() ? "status " + std::to_string(r->status) : r.error().message();
    }
    if (!last) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  stop = true;
  for (std::thread& t : threads) {
    t.join();
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  std::printf("flood: %lld refused requests answered in %lld s; device: %d of %d polls served\n",
              static_cast<long long>(answered.load()), static_cast<long long>(took.count()), served,
              polls);
  EXPECT_GE(answered.load(), kFloodRequests) << "the flood was too slow to mean anything";
  EXPECT_EQ(not_404.load(), 0);
  EXPECT_GE(served * 100, polls * 99) << last_failure;
}

// The server trusts 127.0.0.1 as its proxy, which appends the client's address to
// X-Forwarded-For as a proxy does. The client forges the start of that header and a
// CF-Connecting-IP of its own on every request: it is still counted under its real address.
TEST(AdmissionDrill, ForgedForwardingHeadersDoNotEscapeTheLimit) {
  constexpr int kLimit = 30;
  ControlPlane plane("sqlite");
  ASSERT_EQ(plane.CreateNetwork(std::string(kNetwork), std::string(kSecret)), "");
  ASSERT_EQ(plane.Start(/*tls=*/false,
                        {"CORVANLINK_TRUST_PROXY_HEADERS=true",
                         "CORVANLINK_TRUSTED_PROXY_CIDRS=127.0.0.1/32",
                         "CORVANLINK_API_INGRESS_RATE_LIMIT_MAX=" + std::to_string(kLimit)}),
            "");
  Connection conn(plane.base(), /*http2=*/false);
  Device device(conn);
  ASSERT_EQ(device.Join(JoinKey(), kNetwork, "behind-proxy")->status, 201);
  ASSERT_EQ(device.OpenSession()->status, 201);

  // What the proxy sends on for a client at real_ip that wrote forged values itself.
  auto through_proxy = [&](int i, const std::string& real_ip) {
    const std::string forged = "203.0.113." + std::to_string(i % 250 + 1);
    return device.Call("GET", "/v1/me", "",
                       {{"X-Forwarded-For", forged + ", " + real_ip},
                        {"CF-Connecting-IP", "198.51.100." + std::to_string(i % 250 + 1)},
                        {"X-Real-IP", forged}});
  };
  for (int i = 0; i < kLimit; ++i) {
    Result<apiclient::Response> r = through_proxy(i, "192.0.2.50");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 200) << "request " << i;
  }
  Result<apiclient::Response> over = through_proxy(kLimit, "192.0.2.50");
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->status, 404) << "the forged headers chose the client's address";
  // The limit is the client's own: another client behind the same proxy is served.
  Result<apiclient::Response> other = through_proxy(kLimit + 1, "192.0.2.51");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->status, 200);
}

}  // namespace
}  // namespace corvanlink::e2e
