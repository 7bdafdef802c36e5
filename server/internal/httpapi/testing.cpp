/*
 * Builds an in-process harness for the HTTP handlers. A FaultyStore wraps the backing store,
 * injecting configured errors or running hooks before it forwards each call. An optional
 * CountingStore and a caller-built store can be stacked on top, and the server sees the outermost
 * layer. Requests are assembled as RawRequest values, signed with a device key or a network join
 * key through the client proof library, and served directly into a buffered response. Join drives
 * the real join and session endpoints to produce a device with a token, and LogRecords rereads the
 * temporary log file as one JSON object per line.
 */
#include "server/internal/httpapi/testing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "client/session.h"
#include "platform/base64url.h"
#include "platform/strings.h"
#include "server/internal/control/network_policy.h"

namespace corvanlink::httpapi::testing {

// The hook runs before the error check, so it fires even on calls that then fail.
Result<control::Device> FaultyStore::DeviceByID(const Context& ctx, std::string_view id) {
  if (on_device_by_id) {
    on_device_by_id();
  }
  // The counter is checked before it is decremented, and only while an error is set. With passes =
  // 2, the first two calls see 2 and 1 and forward, and the third sees 0 and fails. Every later
  // call also fails, since the counter keeps going down.
  if (device_by_id_error && device_by_id_passes-- <= 0) {
    return *device_by_id_error;
  }
  return inner_->DeviceByID(ctx, id);
}

Result<control::Enrollment> FaultyStore::EnrollNetworkDevice(const Context& ctx,
                                                             const control::Device& d,
                                                             const control::NetworkMembership& m) {
  // Unlike DeviceByID there is no pass count: a set error fails every enrollment.
  if (enroll_error) {
    return *enroll_error;
  }
  return inner_->EnrollNetworkDevice(ctx, d, m);
}

Result<control::NetworkMembership> FaultyStore::NetworkMembership(const Context& ctx,
                                                                  std::string_view network_id,
                                                                  std::string_view device_id) {
  // The hook runs before forwarding, so any store change it makes is already visible to this same
  // call.
  if (on_network_membership) {
    on_network_membership();
  }
  return inner_->NetworkMembership(ctx, network_id, device_id);
}

Result<control::NetworkMembership> FaultyStore::UpdateNetworkMembership(
    const Context& ctx, std::string_view network_id, std::string_view device_id,
    const control::MembershipChange& change) {
  if (on_update_network_membership) {
    on_update_network_membership();
  }
  return inner_->UpdateNetworkMembership(ctx, network_id, device_id, change);
}

Result<std::vector<control::NetworkPeer>> FaultyStore::NetworkPeers(const Context& ctx,
                                                                    std::string_view device_id,
                                                                    std::string_view network_id) {
  // The same error field also fails NetworkMembers, so both ways of listing peers break together.
  if (network_peers_error) {
    return *network_peers_error;
  }
  return inner_->NetworkPeers(ctx, device_id, network_id);
}

Result<std::vector<control::NetworkPeer>> FaultyStore::NetworkMembers(const Context& ctx,
                                                                      std::string_view network_id) {
  if (network_peers_error) {
    return *network_peers_error;
  }
  return inner_->NetworkMembers(ctx, network_id);
}

Fixture::Fixture(Options opts, bool with_counter, control::Store* backing_store,
                 const StoreOnTop& make_on_top) {
  memory = control::NewMemoryStore();
  // The memory store is always created, even when a backing store is given, so `memory` is never
  // null.
  backing = backing_store != nullptr ? backing_store : memory.get();
  // Layer order is faulty over backing, then counting over faulty, then the caller's layer over
  // whatever is outermost; `store` is left pointing at the top layer.
  faulty = std::make_unique<FaultyStore>(backing);
  store = faulty.get();
  if (with_counter) {
    counting = std::make_unique<CountingStore>(faulty.get());
    store = counting.get();
  }
  if (make_on_top) {
    on_top = make_on_top(store);
    store = on_top.get();
  }
  // Sessions expire on the fake clock, so tests move time by advancing `clock` rather than
  // sleeping.
  sessions = *control::NewSessionManager(Duration::Hours(1), 1000, 2, clock.AsClock());
  log_file_ = std::tmpfile();
  logger_ = std::make_unique<log::Logger>(fileno(log_file_), log::Level::kInfo, clock.AsClock());
  // A fresh signing key is made per fixture and its raw bytes are kept in ticket_key, so tests can
  // check tickets against it.
  crypto::Ed25519PrivateKey key = *crypto::Ed25519PrivateKey::Generate();
  ticket_key.assign(key.Raw().begin(), key.Raw().end());
  // These three options are always overwritten, whatever the caller passed in.
  opts.TicketSigningKey = ticket_key;
  opts.Now = clock.AsClock();
  opts.Logger = logger_.get();
  // The server is built last, once the store stack, sessions and options are complete.
  server = *NewServer(store, sessions.get(), std::move(opts));
}

Fixture::~Fixture() {
  if (log_file_ != nullptr) {
    (void)std::fclose(log_file_);
  }
}

std::unique_ptr<http::BufferedResponse> Fixture::Serve(const RawRequest& req) {
  http::RequestHead head;
  head.method = req.method;
  head.target = req.target;
  std::string_view target = req.target;
  // The target is split at the first '?'. "/v1/me?x=1" gives the path "/v1/me" and the query
  // "x=1". Without '?', substr(0, npos) keeps the whole target and the query is empty.
  size_t q = target.find('?');
  head.raw_path = std::string(target.substr(0, q));
  // The path is not percent-decoded; it equals raw_path.
  head.path = head.raw_path;
  head.raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  for (const auto& [name, value] : req.headers) {
    head.headers.Add(name, value);
  }
  // Only the sentinel -2 is replaced by the body's size. Any other value, such as -1 or a wrong
  // length, is passed through so envelope faults can be tested.
  head.content_length =
      req.content_length == -2 ? static_cast<int64_t>(req.body.size()) : req.content_length;
  head.proto = req.proto;
  // "HTTP/2.0" gives 2.0, "HTTP/1.0" gives 1.0, and any other string gives 1.1.
  head.proto_major = req.proto == "HTTP/2.0" ? 2 : 1;
  head.proto_minor = req.proto == "HTTP/1.0" || head.proto_major == 2 ? 0 : 1;
  head.remote_addr = req.remote_addr;
  http::Request r(std::move(head), std::make_unique<http::StringBody>(req.body));
  auto res = std::make_unique<http::BufferedResponse>();
  // Served synchronously on the calling thread; the response is complete when this returns.
  server->ServeHTTP(*res, r);
  return res;
}

std::string Fixture::Proof(const client::ProofSigner& signer, std::string_view method,
                           std::string_view target, std::string_view body, std::string_view token) {
  size_t q = target.find('?');
  // A new random nonce is drawn on every call, so two proofs for the same request differ.
  std::array<uint8_t, 32> nonce{};
  EXPECT_TRUE(crypto::RandomBytes(nonce).ok());
  client::Request req{.Method = method,
                      .Path = target.substr(0, q),
                      .RawQuery = q == std::string_view::npos ? "" : target.substr(q + 1),
                      .Body = strings::Bytes(body),
                      .AccessToken = token};
  // The proof is time-stamped with the fake clock, so it ages only as the test advances the clock.
  return *signer.Header(req, clock.Now(), nonce);
}

std::unique_ptr<http::BufferedResponse> Fixture::Send(TestDevice& device, const std::string& method,
                                                      const std::string& target,
                                                      const std::string& body, HeaderList extra,
                                                      bool with_token) {
  return Serve(Signed(device, method, target, body, std::move(extra), with_token));
}

RawRequest Fixture::Signed(TestDevice& device, const std::string& method, const std::string& target,
                           const std::string& body, HeaderList extra, bool with_token) {
  // With with_token false, or with no session yet, the proof covers an empty token and no
  // Authorization header is sent.
  std::string token = with_token ? device.token : "";
  // remote_addr is read from the fixture at call time, so tests change it before signing to vary
  // the peer.
  RawRequest req{.method = method, .target = target, .body = body, .remote_addr = remote_addr};
  req.headers.emplace_back("X-Request-Proof", Proof(client::ProofSigner::ForDevice(device.key),
                                                    method, target, body, token));
  if (!token.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + token);
  }
  // Extra headers are appended after the proof and token, so a duplicate X-Request-Proof or
  // Authorization shows up as a second value.
  for (auto& h : extra) {
    req.headers.push_back(std::move(h));
  }
  return req;
}

control::Network Fixture::CreateNetwork(const std::string& name, int64_t endpoint_ttl,
                                        const std::string& cidr) {
  // The join key pair is generated directly, and the selector is derived from the network name and
  // public key.
  requestproof::JoinKeyPair pair;
  pair.PrivateKey = *crypto::Ed25519PrivateKey::Generate();
  pair.PublicKey = pair.PrivateKey.PublicKey();
  pair.Selector = *requestproof::JoinSelector(name, pair.PublicKey);
  control::Network n;
  n.ID = *control::NewNetworkID();
  n.Name = name;
  n.JoinProofSelector = pair.Selector;
  n.JoinProofPublicKey.assign(pair.PublicKey.begin(), pair.PublicKey.end());
  n.EndpointTTLSeconds = endpoint_ttl;
  n.VirtualIPv4CIDR = cidr;
  n.CreatedAt = n.UpdatedAt = clock.Now();
  // Written to the backing store, under the faulty and counting layers, so injected faults do not
  // disturb setup.
  control::Network created = *backing->CreateNetwork(Context(), n);
  // The private half is kept by network ID so later join requests can sign for this network.
  join_keys_.emplace(created.ID, std::move(pair));
  return created;
}

std::unique_ptr<http::BufferedResponse> Fixture::JoinRequest(const control::Network& network,
                                                             const TestDevice& device,
                                                             std::string body, HeaderList extra,
                                                             const std::string& target) {
  return Serve(JoinRaw(network, device, std::move(body), std::move(extra), target));
}

RawRequest Fixture::JoinRaw(const control::Network& network, const TestDevice& device,
                            std::string body, HeaderList extra, const std::string& target) {
  // An empty body, including one passed on purpose, is replaced by the default join body built
  // from the device.
  if (body.empty()) {
    body = boost::json::serialize(
        boost::json::object{{"networkName", network.Name},
                            {"name", device.name},
                            {"publicKey", base64url::Encode(device.key.PublicKey())}});
  }
  // at() throws std::out_of_range for a network not created by this fixture's CreateNetwork.
  client::ProofSigner signer = client::ProofSigner::ForJoin(join_keys_.at(network.ID));
  RawRequest req{.method = "POST", .target = target, .body = body, .remote_addr = remote_addr};
  // Join proofs carry no access token.
  req.headers.emplace_back("X-Request-Proof", Proof(signer, "POST", target, body, ""));
  for (auto& h : extra) {
    req.headers.push_back(std::move(h));
  }
  return req;
}

std::unique_ptr<http::BufferedResponse> Fixture::SignedJoinRequest(const control::Network& network,
                                                                   const TestDevice& device,
                                                                   const DeviceSignatureFn& sign) {
  // One nonce and one time stamp feed both the device signature and the proof, so the body's
  // signature is bound to this proof.
  std::array<uint8_t, 32> nonce{};
  EXPECT_TRUE(crypto::RandomBytes(nonce).ok());
  const Time at = clock.Now();
  std::string body = boost::json::serialize(
      boost::json::object{{"networkName", network.Name},
                          {"name", device.name},
                          {"publicKey", base64url::Encode(device.key.PublicKey())},
                          {"deviceSignature", sign(nonce, at)}});
  const std::string target = "/v1/networks/join";
  client::ProofSigner signer = client::ProofSigner::ForJoin(join_keys_.at(network.ID));
  client::Request req{.Method = "POST", .Path = target, .Body = strings::Bytes(body)};
  RawRequest raw{.method = "POST", .target = target, .body = body, .remote_addr = remote_addr};
  // Signs directly instead of calling Proof, which would draw a different nonce.
  raw.headers.emplace_back("X-Request-Proof", *signer.Header(req, at, nonce));
  return Serve(raw);
}

std::string Fixture::SessionBody(const TestDevice& device, Time at) {
  client::SessionProof p = *client::SignSession(device.key, at);
  return boost::json::serialize(boost::json::object{{"deviceId", device.id},
                                                    {"timestamp", p.Timestamp},
                                                    {"nonce", p.Nonce},
                                                    {"signature", p.Signature}});
}

std::unique_ptr<http::BufferedResponse> Fixture::CreateSession(TestDevice& device) {
  std::string body = SessionBody(device, clock.Now());
  // Sent without a token, since the session does not exist yet; the device key still signs the
  // proof.
  return Send(device, "POST", "/v1/sessions", body, {}, false);
}

TestDevice Fixture::Join(const control::Network& network, std::string name) {
  TestDevice d;
  // The ID is derived from the freshly generated public key, so every call yields a new, distinct
  // device.
  d.key = *crypto::Ed25519PrivateKey::Generate();
  d.id = client::DeviceID(d.key.PublicKey());
  d.name = std::move(name);
  auto joined = JoinRequest(network, d);
  EXPECT_EQ(joined->status(), 201) << joined->body();
  auto session = CreateSession(d);
  EXPECT_EQ(session->status(), 201) << session->body();
  // The token is filled only on 201; otherwise it stays empty and later Send calls go without
  // Authorization.
  if (session->status() == 201) {
    d.token = std::string(ParseBody(*session).at("accessToken").as_string());
  }
  return d;
}

std::vector<boost::json::object> Fixture::LogRecords() const {
  std::string text;
  char buf[4096];
  off_t off = 0;
  for (;;) {
    // pread reads at an explicit offset and leaves the file position the logger writes at
    // unchanged; reading stops at end of file or on error.
    ssize_t n = ::pread(fileno(log_file_), buf, sizeof buf, off);
    if (n <= 0) {
      break;
    }
    text.append(buf, static_cast<size_t>(n));
    off += n;
  }
  std::vector<boost::json::object> out;
  size_t start = 0;
  // Text "a\nb\n" yields two records. After the last newline, start equals the size and the loop
  // ends.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    out.push_back(boost::json::parse(text.substr(start, end - start)).as_object());
    // A final line without a newline is still parsed; end is npos, so substr takes the rest.
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// boost::json throws if the body is not valid JSON or is not an object.
boost::json::object ParseBody(const http::BufferedResponse& res) {
  return boost::json::parse(res.body()).as_object();
}

}  // namespace corvanlink::httpapi::testing
