// Every JSON request body of the API, through the whole handler: admission, decodeJSON and the
// route's own validation, against an in-memory store with a fixed clock. The first byte picks the
// route, the rest is the body; the target signs each request as the device (or, for a join, the
// network's join key) would, so that the body is what decides. Each input gets a new server
// whose device has already joined one network and holds a session.
//
// The store cannot fail here, so no answer is a 500; every answer with a body is one JSON object.

#include <boost/json.hpp>
#include <memory>

#include "client/proof.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/sealed_input.h"
#include "platform/base64url.h"
#include "platform/fake_clock.h"
#include "platform/strings.h"
#include "server/internal/control/memory_store.h"
#include "server/internal/control/session_manager.h"
#include "server/internal/httpapi/server.h"

namespace corvanlink::fuzz {
namespace {

using crypto::Ed25519PrivateKey;

struct Route {
  std::string_view method;
  std::string_view target;
  bool join;        // signed with the join key pair, else by the device
  bool with_token;  // sends the session's bearer token
};

constexpr Route kRoutes[] = {
    {"POST", "/v1/sessions", false, false},
    {"POST", "/v1/devices/rename", false, true},
    {"PUT", "/v1/endpoints", false, true},
    {"POST", "/v1/networks/join", true, false},
    {"POST", "/v1/networks/peers", false, true},
    {"POST", "/v1/networks/connect", false, true},
    {"POST", "/v1/networks/disconnect", false, true},
    {"POST", "/v1/networks/leave", false, true},
    {"GET", "/v1/me", false, true},
    {"GET", "/v1/networks", false, true},
};

Ed25519PrivateKey keyFrom(uint8_t fill) {
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  return Ed25519PrivateKey::FromSeed(seed);
}

// What stays the same for every input: the keys, and the network as stored.
struct Fixed {
  Ed25519PrivateKey device = keyFrom(0x21);
  Ed25519PrivateKey joiner = keyFrom(0x22);  // the device the seed join bodies name
  requestproof::JoinKeyPair join;
  std::vector<uint8_t> ticketKey;
  control::Network network;

  Fixed() {
    join.PrivateKey = keyFrom(0x31);
    join.PublicKey = join.PrivateKey.PublicKey();
    join.Selector = *requestproof::JoinSelector("home", join.PublicKey);
    Ed25519PrivateKey ticket = keyFrom(0x41);
    ticketKey.assign(ticket.Raw().begin(), ticket.Raw().end());
    network.ID = base64url::Encode(std::vector<uint8_t>(32, 0x11));
    network.Name = "home";
    network.JoinProofSelector = join.Selector;
    network.JoinProofPublicKey.assign(join.PublicKey.begin(), join.PublicKey.end());
    network.CreatedAt = network.UpdatedAt = FixedNow();
  }
};

// One server over a new store, with the device joined and a session open.
struct World {
  FakeClock clock{FixedNow()};
  std::unique_ptr<control::MemoryStore> store = control::NewMemoryStore();
  std::unique_ptr<control::SessionManager> sessions;
  std::unique_ptr<httpapi::Server> server;
  std::string token;

  explicit World(const Fixed& f) {
    sessions = *control::NewSessionManager(Duration::Hours(1), 1000, 2, clock.AsClock());
    httpapi::Options opts;
    opts.TicketSigningKey = f.ticketKey;
    opts.EdgeTicketKey = kEdgeKey;
    opts.Now = clock.AsClock();
    server = *httpapi::NewServer(store.get(), sessions.get(), std::move(opts));
    FUZZ_CHECK(store->CreateNetwork(Context(), f.network).ok());
    std::string body = boost::json::serialize(
        boost::json::object{{"networkName", "home"},
                            {"name", "laptop"},
                            {"publicKey", base64url::Encode(f.device.PublicKey())}});
    auto joined = Serve(f, kRoutes[3], body);
    FUZZ_CHECK(joined->status() == 201);
    auto session = sessions->Create(client::DeviceID(f.device.PublicKey()));
    FUZZ_CHECK(session.ok());
    token = session->Token;
  }

  std::unique_ptr<http::BufferedResponse> Serve(const Fixed& f, const Route& route,
                                                std::string_view body) {
    client::ProofSigner signer = route.join ? client::ProofSigner::ForJoin(f.join)
                                            : client::ProofSigner::ForDevice(f.device);
    std::string_view bearer = route.with_token ? std::string_view(token) : std::string_view();
    std::array<uint8_t, 32> nonce{};
    nonce.fill(static_cast<uint8_t>(++requests));
    client::Request req{.Method = route.method,
                        .Path = route.target,
                        .Body = strings::Bytes(body),
                        .AccessToken = bearer};
    auto proof = signer.Header(req, clock.Now(), nonce);
    FUZZ_CHECK(proof.ok());

    http::RequestHead head;
    head.method = std::string(route.method);
    head.target = std::string(route.target);
    head.raw_path = head.path = head.target;
    head.headers.Add(requestproof::kHeaderName, *proof);
    if (!bearer.empty()) {
      head.headers.Add("Authorization", "Bearer " + token);
    }
    head.headers.Add("Content-Type", "application/json");
    head.content_length = static_cast<int64_t>(body.size());
    head.proto = "HTTP/1.1";
    head.proto_major = 1;
    head.proto_minor = 1;
    head.remote_addr = "192.0.2.10:40000";
    http::Request r(std::move(head), std::make_unique<http::StringBody>(std::string(body)));
    auto res = std::make_unique<http::BufferedResponse>();
    server->ServeHTTP(*res, r);
    return res;
  }

  int requests = 0;
};

}  // namespace
}  // namespace corvanlink::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvanlink::fuzz;
  static const Fixed fixed;
  if (size == 0) {
    return 0;
  }
  const Route& route = kRoutes[data[0] % std::size(kRoutes)];
  World world(fixed);
  auto res = world.Serve(fixed, route, Text(data + 1, size - 1));
  FUZZ_CHECK(res->status() != 500);
  if (!res->body().empty()) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(res->body(), ec);
    FUZZ_CHECK(!ec && v.is_object());
  }
  return 0;
}
