// Edge drill on the real corvanlink-edge: datagrams with bad tickets from many loopback source
// addresses, more than any ceiling on all sources together used to allow, while a device with a
// valid ticket asks every 100 ms and must keep being answered.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "server/internal/control/session_manager.h"
#include "server/internal/discovery/discovery_testing.h"
#include "server/internal/edgekey/edgekey.h"
#include "tests/server_process/process.h"

namespace corvanlink::e2e {
namespace {

using corvanlink::testing::TempDir;
using discovery::testing::Bytes;
using discovery::testing::Credentials;
using discovery::testing::Flipped;
using discovery::testing::UdpPeer;

// Past the 250 000 a window that a ceiling on all sources together allowed.
constexpr int64_t kFloodDatagrams = 350000;
constexpr auto kFloodGiveUp = std::chrono::seconds(240);
constexpr int kFloodThreads = 2;
constexpr int kSourcesPerThread = 40;  // each under its own limit of 12 000 a window
// Datagrams sent before a flooder waits for the edge to catch up, so that the edge's receive
// buffer never overflows and every datagram is counted.
constexpr int kBurst = 32;
constexpr Millis kAnswerWithin(1000);

std::string env(std::string_view key, std::string_view value) {
  return std::string(key) + "=" + std::string(value);
}

std::string text(const std::optional<std::string>& line, std::string_view key) {
  if (!line) {
    return "";
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*line, ec);
  if (ec || !v.is_object() || !v.as_object().contains(key) || !v.as_object().at(key).is_string()) {
    return "";
  }
  return std::string(v.as_object().at(key).as_string());
}

// A session opened the way the server opens one, and the discovery ticket it hands out.
client::DiscoveryCredentials session(const edgekey::Key& key, const std::string& device) {
  auto sessions = control::NewSessionManager(Duration::Minutes(15), 16, 4, SystemClock());
  auto created = (*sessions)->Create(device);
  EXPECT_TRUE(created.ok());
  return Credentials(created->Token, Time::Now(), created->ExpiresAt, key);
}

client::RequestID requestID(uint64_t n) {
  client::RequestID id{};
  for (size_t b = 0; b < 8; ++b) {
    id[b] = static_cast<uint8_t>(n >> (8 * b));
  }
  return id;
}

// Sends a request with a fresh identifier and waits for its own answer; late answers to earlier
// requests are skipped.
bool ask(const UdpPeer& peer, const netip::AddrPort& edge,
         const client::DiscoveryCredentials& creds, uint64_t n) {
  const client::RequestID id = requestID(n);
  peer.SendTo(peer.Reach(edge), *client::BuildDiscoveryRequest(creds, Time::Now(), id, 0));
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWithin;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    std::optional<Bytes> answer = peer.Receive(static_cast<int>(left.count()));
    if (!answer) {
      return false;
    }
    if (client::OpenDiscoveryResponse(creds, *answer, id).ok()) {
      return true;
    }
  }
}

TEST(EdgeDrill, DatagramsWithBadTicketsLeaveAValidTicketAnswered) {
  ASSERT_NE(::signal(SIGPIPE, SIG_IGN), SIG_ERR);
  TempDir dir;
  const std::string key_file = dir.Path("edge-ticket.key");
  const edgekey::Key key = *edgekey::LoadOrCreate(key_file);
  std::unique_ptr<ChildProcess> edge;
  netip::AddrPort addr;
  for (int attempt = 0; attempt < 5 && edge == nullptr; ++attempt) {
    uint16_t port = UdpPeer("127.0.0.1:0").Addr().port();
    // A long window: the whole flood counts in one, as it would against a global ceiling.
    edge =
        ChildProcess::Start({CORVANLINK_EDGE_BINARY},
                            {env("CORVANLINK_EDGE_TICKET_KEY_FILE", key_file),
                             env("CORVANLINK_EDGE_BIND_ADDR", "127.0.0.1:" + std::to_string(port)),
                             env("CORVANLINK_EDGE_INGRESS_RATE_LIMIT_WINDOW", "30m"),
                             env("CORVANLINK_EDGE_CLIENT_RATE_LIMIT_MAX", "1000000")});
    // Either record: listening, or the listen failed (the key's record comes before both).
    std::optional<std::string> listening =
        edge ? edge->WaitForLine("discovery listen", Millis(10000)) : std::nullopt;
    if (text(listening, "msg") != "edge discovery listening") {
      edge.reset();  // the port was taken in between: try another
      continue;
    }
    addr = *netip::ParseAddrPort(text(listening, "addr"));
  }
  ASSERT_NE(edge, nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> flooded{0};
  std::vector<std::thread> threads;
  threads.reserve(kFloodThreads);
  for (int t = 0; t < kFloodThreads; ++t) {
    threads.emplace_back([&, t] {
      // A ticket that fails its check, and garbage of an acceptable size.
      auto creds = session(key, "flood " + std::to_string(t));
      const std::array<Bytes, 2> bad = {
          Flipped(*client::BuildDiscoveryRequest(creds, Time::Now(), requestID(0), 0), 60),
          Bytes(200, 0x01)};
      std::vector<std::unique_ptr<UdpPeer>> sources;
      sources.reserve(kSourcesPerThread);
      for (int s = 0; s < kSourcesPerThread; ++s) {
        sources.push_back(std::make_unique<UdpPeer>("127.4." + std::to_string(t) + "." +
                                                    std::to_string(s + 1) + ":0"));
      }
      // Asks with a valid ticket of its own after each burst: the edge answers in order, so the
      // answer says the burst was taken in.
      UdpPeer pacer("127.5." + std::to_string(t) + ".1:0");
      const auto start = std::chrono::steady_clock::now();
      for (uint64_t n = 1; !stop.load() && std::chrono::steady_clock::now() - start < kFloodGiveUp;
           ++n) {
        for (int i = 0; i < kBurst; ++i) {
          const UdpPeer& from = *sources[(n * kBurst + static_cast<uint64_t>(i)) % sources.size()];
          from.SendTo(from.Reach(addr), bad[static_cast<size_t>(i % 2)]);
        }
        flooded.fetch_add(kBurst);
        ask(pacer, addr, creds, n);
      }
    });
  }

  UdpPeer device("127.0.0.1:0");
  auto creds = session(key, "device");
  int asked = 0;
  int answered = 0;
  const auto start = std::chrono::steady_clock::now();
  for (bool last = false; !last;) {
    last = flooded.load() >= kFloodDatagrams ||
           std::chrono::steady_clock::now() - start >= kFloodGiveUp;
    ++asked;
    if (ask(device, addr, creds, static_cast<uint64_t>(asked))) {
      ++answered;
    }
    if (!last) {
      std::this_thread::sleep_for(Millis(100));
    }
  }
  stop = true;
  for (std::thread& t : threads) {
    t.join();
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  std::printf("edge flood: %lld bad datagrams in %lld s; device: %d of %d answered\n",
              static_cast<long long>(flooded.load()), static_cast<long long>(took.count()),
              answered, asked);
  edge->Signal(SIGTERM);
  EXPECT_EQ(edge->Wait(Millis(30000)), 0);
  EXPECT_GE(flooded.load(), kFloodDatagrams) << "the flood was too slow to mean anything";
  EXPECT_GE(answered * 100, asked * 99);
}

}  // namespace
}  // namespace corvanlink::e2e
