/*
 * Exercises the discovery edge server end to end over real UDP sockets on loopback. Most tests
 * start a Running server, whose serving thread and fake clock let a test send datagrams from
 * UdpPeer sockets and step time across limiter windows. Each test then checks which datagrams are
 * answered and what the answers say. Credentials and requests are built at the fixed kNow with the
 * same kEdgeKey the server listens with, so valid tickets pass its check. The ServerTest cases
 * call Listen directly to check how Serve ends, how a repeated Close behaves, and which
 * configurations Listen refuses.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/fake_clock.h"
#include "server/internal/abuse/errors.h"
#include "server/internal/discovery/discovery.h"
#include "server/internal/discovery/discovery_testing.h"

namespace corvanlink::discovery {
namespace {

using namespace testing;

const EdgeKey kEdgeKey = FilledKey(0x42);
const Time kNow = Time::FromUnix(1772366405);
const client::RequestID kID = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const log::Logger kQuiet(-1);

// Limits in the order the tests rely on: per-source window and maximum, then client window and
// maximum. A maximum of 1000 a minute is far above what any test here sends from one source or
// under one token.
const Options kRoomy = {Duration::Minutes(1), 1000, Duration::Minutes(1), 1000};

// Valid from kNow for 15 minutes under kEdgeKey, so requests built at kNow are fresh for the fake
// clock, which also starts at kNow.
client::DiscoveryCredentials session(const std::string& token) {
  return Credentials(token, kNow, kNow.Add(Duration::Minutes(15)), kEdgeKey);
}

// Built at kNow with the fixed kID and 0 as the last argument, so its answer must be opened with
// kID.
Bytes request(const client::DiscoveryCredentials& creds) {
  return *client::BuildDiscoveryRequest(creds, kNow, kID, 0);
}

// A server on loopback serving on its own thread, with a clock the test moves; closed and joined
// when it goes out of scope.
class Running {
 public:
  // Members are constructed before this body runs, so clock_ already exists when its AsClock() is
  // handed to Listen. The serving thread writes served_, which only the destructor reads, after
  // joining it. The Exchanger gets the bound address and a function that turns a token into a
  // request under fresh session credentials.
  explicit Running(const Options& limits, std::string_view bind = "127.0.0.1:0") {
    auto server = Listen(bind, kQuiet, kEdgeKey, limits, clock_.AsClock());
    EXPECT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    serving_ = std::thread([this] { served_ = server_->Serve(Context()); });
    exchanger_ = std::make_unique<Exchanger>(
        server_->Addr(), [](const std::string& token) { return request(session(token)); });
  }
  // Close must come first: only it makes the blocked Serve return, because the context is never
  // cancelled, so joining before it would wait forever. All of this runs before any member is
  // destroyed, so server_ and clock_ outlive the serving thread.
  ~Running() {
    EXPECT_TRUE(server_->Close().ok());
    serving_.join();
    EXPECT_TRUE(served_.ok()) << served_.error().message();
  }

  FakeClock& Clock() { return clock_; }
  const netip::AddrPort& Addr() const { return server_->Addr(); }

  std::optional<Bytes> Exchange(const UdpPeer& peer, const Bytes& datagram) {
    return exchanger_->Exchange(peer, datagram);
  }

 private:
  FakeClock clock_{kNow};
  std::unique_ptr<Server> server_;
  std::thread serving_;
  Status served_;
  std::unique_ptr<Exchanger> exchanger_;
};

// Each case checks that the answer reports the address and port the edge saw as the source. The
// dual-stack IPv4 case shows an IPv4 client reported in plain dotted form, not as an IPv4-mapped
// IPv6 address.
TEST(ServingTest, AnswersOnLoopbackWithTheSourceEndpoint) {
  struct Case {
    std::string name;
    std::string bind;
    std::string peer;
    std::string observed_ip;
  } cases[] = {
      {"IPv4", "127.0.0.1:0", "127.0.0.1:0", "127.0.0.1"},
      {"IPv4 client of a dual-stack socket", ":0", "127.0.0.1:0", "127.0.0.1"},
      {"IPv6 client of a dual-stack socket", ":0", "[::1]:0", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running edge(kRoomy, c.bind);
    UdpPeer peer(c.peer);
    auto creds = session("device-" + c.name);
    auto answer = edge.Exchange(peer, request(creds));
    ASSERT_TRUE(answer.has_value());
    // Opening succeeds only with the same credentials and kID the request was built with.
    auto opened = client::OpenDiscoveryResponse(creds, *answer, kID);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->Observed.addr().String(), c.observed_ip);
    EXPECT_EQ(opened->Observed.port(), peer.Addr().port());
  }
}

TEST(ServingTest, AnswersABurstOneByOneInArrivalOrder) {
  // More requests than one receive takes, some of them dropped in between.
  Running edge(kRoomy);
  UdpPeer peer("127.0.0.1:0");
  auto creds = session("device");
  // Eight more than kReceiveBatch, so the burst spans more than one receive. Every fifth datagram
  // (i = 4, 9, 14, ...) is a Flipped copy that gets no answer. Each request carries its index in
  // id[0], so the receive loop can tell which request an answer belongs to.
  constexpr int kBurst = static_cast<int>(kReceiveBatch) + 8;
  for (int i = 0; i < kBurst; ++i) {
    client::RequestID id{};
    id[0] = static_cast<uint8_t>(i);
    auto datagram = *client::BuildDiscoveryRequest(creds, kNow, id, static_cast<size_t>(i));
    peer.SendTo(peer.Reach(edge.Addr()), i % 5 == 4 ? Flipped(datagram, 130) : datagram);
  }
  // Answers are read in send order, skipping the Flipped indices. Opening each one with the id of
  // index i shows that the answers came back in arrival order and none was lost.
  for (int i = 0; i < kBurst; ++i) {
    if (i % 5 == 4) {
      continue;
    }
    client::RequestID id{};
    id[0] = static_cast<uint8_t>(i);
    auto answer = peer.Receive();
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_TRUE(client::OpenDiscoveryResponse(creds, *answer, id).ok()) << i;
  }
  // A 10-byte datagram draws no answer, and no answer left over from the burst arrives in its
  // place.
  EXPECT_FALSE(edge.Exchange(peer, Bytes(10, 0)).has_value());
}

TEST(ServingTest, TheSourceLimiterSeesOnlyDatagramsOfAnAcceptableSize) {
  // Per-source maximum of 2 a minute: the third counted datagram from one source is refused.
  Running edge({Duration::Minutes(1), 2, Duration::Minutes(1), 1000});
  UdpPeer peer("127.0.0.1:0");
  auto creds = session("device");
  // Wrong sizes, one of them beyond the receive buffer, never reach the limiter.
  for (size_t size : {0, 161, 291, 600}) {
    EXPECT_FALSE(edge.Exchange(peer, Bytes(size, 0x01)).has_value()) << size;
  }
  // A garbage datagram of an acceptable size spends the allowance like a valid one.
  EXPECT_FALSE(edge.Exchange(peer, Bytes(200, 0x01)).has_value());
  // The valid request is the second counted datagram, so it is answered; the next is the third and
  // is refused.
  EXPECT_TRUE(edge.Exchange(peer, request(creds)).has_value());
  EXPECT_FALSE(edge.Exchange(peer, request(creds)).has_value());
  // Other sources have their own allowance.
  UdpPeer neighbour("127.0.0.2:0");
  EXPECT_TRUE(edge.Exchange(neighbour, request(creds)).has_value());
}

TEST(ServingTest, TheClientLimiterCountsAuthenticatedRequestsPerDiscoveryIdentifier) {
  // Client maximum of 2 a minute per identifier, with a roomy per-source limit, so only the client
  // limiter refuses here.
  Running edge({Duration::Minutes(1), 1000, Duration::Minutes(1), 2});
  UdpPeer peer("127.0.0.1:0");
  auto creds = session("device");
  // Stamped six minutes before the clock's time, which the server refuses as stale before counting
  // it.
  auto stale = *client::BuildDiscoveryRequest(creds, kNow.Add(Duration::Minutes(-6)), kID, 0);
  // Requests that fail a check before it do not count.
  EXPECT_FALSE(edge.Exchange(peer, Flipped(request(creds), 150)).has_value());
  EXPECT_FALSE(edge.Exchange(peer, stale).has_value());
  EXPECT_TRUE(edge.Exchange(peer, request(creds)).has_value());
  EXPECT_TRUE(edge.Exchange(peer, request(creds)).has_value());
  // The third authenticated request under the same token is refused. A session for another token
  // is counted on its own and is still answered.
  EXPECT_FALSE(edge.Exchange(peer, request(creds)).has_value());
  EXPECT_TRUE(edge.Exchange(peer, request(session("another device"))).has_value());
  // A new window restores the allowance.
  edge.Clock().Advance(Duration::Minutes(1));
  EXPECT_TRUE(edge.Exchange(peer, request(creds)).has_value());
}

// More datagrams that fail the ticket check than any global ceiling allowed (250 000 a window),
// from sources each within its own limit: the device with a valid ticket is answered throughout.
TEST(ServingTest, DatagramsThatFailTheTicketCheckNeverCostAValidTicketItsAnswer) {
  // 26 sources times 10 000 gives 260 000 bad datagrams, above the 250 000 named above, while each
  // source stays within its per-source maximum of 10 000.
  constexpr int kPerSource = 10000;
  constexpr int kSources = 26;
  constexpr int kBetweenAnswers = 100;  // a few at a time, so that none is lost on the way
  Running edge({Duration::Minutes(1), kPerSource, Duration::Minutes(1), 1000000});
  UdpPeer device("127.0.0.1:0");
  auto creds = session("device");
  std::vector<std::unique_ptr<UdpPeer>> flooders;
  flooders.reserve(kSources);
  for (int s = 0; s < kSources; ++s) {
    flooders.push_back(std::make_unique<UdpPeer>("127.3.0." + std::to_string(s + 1) + ":0"));
  }
  const std::array<Bytes, 2> bad = {Flipped(request(creds), 150), Bytes(200, 0x01)};
  // Each round sends 100 bad datagrams, then one valid request. sent / kPerSource picks the
  // flooder, so flooder 0 sends sent 0 to 9999 and flooder 1 the next 10 000. sent % 2 alternates
  // a Flipped request with 200 garbage bytes. The 2600 rounds give the device 2600 requests, under
  // its own per-source maximum.
  for (int sent = 0; sent < kPerSource * kSources;) {
    for (int i = 0; i < kBetweenAnswers; ++i, ++sent) {
      UdpPeer& from = *flooders[static_cast<size_t>(sent / kPerSource)];
      from.SendTo(from.Reach(edge.Addr()), bad[static_cast<size_t>(sent % 2)]);
    }
    // Nothing else is answered, so the next answer is the device's.
    device.SendTo(device.Reach(edge.Addr()), request(creds));
    ASSERT_TRUE(device.Receive().has_value()) << "after " << sent;
  }
}

TEST(ServerTest, CloseFromAnotherThreadEndsAServeBlockedInAReceive) {
  auto server = Listen("127.0.0.1:0", kQuiet, kEdgeKey, kRoomy);
  ASSERT_TRUE(server.ok());
  // Starts as an error, so an ok status afterwards proves Serve returned and stored its result.
  Status served = NewError("still serving");
  // The context is never cancelled: only Close can end this Serve.
  std::thread serving([&] { served = (*server)->Serve(Context()); });
  // Close may land before or after Serve starts blocking; either way Serve must end ok.
  EXPECT_TRUE((*server)->Close().ok());
  serving.join();
  EXPECT_TRUE(served.ok());
  // A second Close reports ErrServerClosed instead of succeeding again.
  auto again = (*server)->Close();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), ErrServerClosed);
  // Serving a closed server ends at once.
  EXPECT_TRUE((*server)->Serve(Context()).ok());
}

TEST(ServerTest, ServeReturnsWhenItsContextEnds) {
  struct Case {
    std::string name;
    Context ctx;
    bool cancel;
  } cases[] = {
      {"cancelled while blocked", Context().WithCancel(), true},
      {"deadline passes", Context().WithDeadline(Time::Now().Add(Duration::Milliseconds(50))),
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Listen("127.0.0.1:0", kQuiet, kEdgeKey, kRoomy);
    ASSERT_TRUE(server.ok());
    Status served = NewError("still serving");
    std::thread serving([&] { served = (*server)->Serve(c.ctx); });
    // The cancel may happen before Serve reaches its receive, and the join must still return. The
    // deadline case is never cancelled and relies on 50 ms of real time passing.
    if (c.cancel) {
      c.ctx.Cancel();
    }
    serving.join();
    EXPECT_TRUE(served.ok());
    // Ending through the context does not close the server, so this first Close succeeds, unlike
    // the second Close in the test above.
    EXPECT_TRUE((*server)->Close().ok());
  }
}

TEST(ServerTest, ListenFailures) {
  // taken keeps its socket until the test ends, so binding its address in the "port in use" case
  // collides.
  auto taken = Listen("127.0.0.1:0", kQuiet, kEdgeKey, kRoomy);
  ASSERT_TRUE(taken.ok());
  std::string in_use = (*taken)->Addr().String();
  // Options takes a fifth field, the receive batch, which is refused at 0 and at kReceiveBatch +
  // 1. A case with an empty want checks only that Listen fails, as for a bind with no port.
  struct Case {
    std::string name;
    std::string bind;
    EdgeKey key;
    Options limits;
    std::string want;
  } cases[] = {
      {"zero key", "127.0.0.1:0", EdgeKey{}, kRoomy, "discovery authenticator is required"},
      {"zero ingress window",
       "127.0.0.1:0",
       kEdgeKey,
       {Duration(), 1, Duration::Minutes(1), 1},
       "invalid limiter configuration"},
      {"negative client maximum",
       "127.0.0.1:0",
       kEdgeKey,
       {Duration::Minutes(1), 1, Duration::Minutes(1), -1},
       "invalid limiter configuration"},
      {"zero client window",
       "127.0.0.1:0",
       kEdgeKey,
       {Duration::Minutes(1), 1, Duration(), 1},
       "invalid limiter configuration"},
      {"port in use", in_use, kEdgeKey, kRoomy,
       "listen udp " + in_use + ": address already in use"},
      {"no port", "127.0.0.1", kEdgeKey, kRoomy, ""},
      {"port out of range", "127.0.0.1:65536", kEdgeKey, kRoomy,
       "listen udp 127.0.0.1:65536: invalid port"},
      {"empty receive batch",
       "127.0.0.1:0",
       kEdgeKey,
       {Duration::Minutes(1), 1, Duration::Minutes(1), 1, 0},
       "discovery receive batch must be between 1 and 32"},
      {"receive batch too large",
       "127.0.0.1:0",
       kEdgeKey,
       {Duration::Minutes(1), 1, Duration::Minutes(1), 1, kReceiveBatch + 1},
       "discovery receive batch must be between 1 and 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Listen(c.bind, kQuiet, c.key, c.limits);
    ASSERT_FALSE(server.ok());
    if (!c.want.empty()) {
      EXPECT_EQ(server.error().message(), c.want);
    }
  }
}

TEST(ServerTest, AddrIsTheBoundAddress) {
  struct Case {
    std::string bind;
    std::string host;
  } cases[] = {{":0", "::"},
               {"127.0.0.1:0", "127.0.0.1"},
               {"[::1]:0", "::1"},
               {"localhost:0", "127.0.0.1"},
               {" 127.0.0.1:0 ", "127.0.0.1"}};
  for (const auto& c : cases) {
    auto server = Listen(c.bind, kQuiet, kEdgeKey, kRoomy);
    ASSERT_TRUE(server.ok()) << c.bind << ": " << server.error().message();
    EXPECT_EQ((*server)->Addr().addr().String(), c.host) << c.bind;
    EXPECT_NE((*server)->Addr().port(), 0) << c.bind;
  }
}

}  // namespace
}  // namespace corvanlink::discovery
