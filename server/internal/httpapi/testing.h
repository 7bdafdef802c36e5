#pragma once

// Handler-level test support: a server over an in-memory store with a fake clock, devices that
// sign their requests with the device-side library, and a captured log.

#include <boost/json.hpp>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/proof.h"
#include "platform/fake_clock.h"
#include "platform/http/request.h"
#include "platform/log.h"
#include "server/internal/control/errors.h"
#include "server/internal/control/memory_store.h"
#include "server/internal/control/session_manager.h"
#include "server/internal/httpapi/forwarding_store.h"
#include "server/internal/httpapi/server.h"

namespace corvanlink::httpapi::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the transport would hand it over: every part can be set, so envelope faults can
// be made that a real client would not send.
struct RawRequest {
  std::string method = "GET";
  std::string target = "/v1/me";  // path and query as sent
  std::string body{};
  HeaderList headers{};
  int64_t content_length = -2;  // -2: the body's length
  std::string proto = "HTTP/1.1";
  std::string remote_addr = "192.0.2.10:40000";
};

// A device of the tests: its key, and its session once opened.
struct TestDevice {
  crypto::Ed25519PrivateKey key{};
  std::string id{};
  std::string name{};
  std::string token{};
};

// A store whose chosen operations fail, for the paths that only a broken store reaches.
class FaultyStore : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  std::optional<Error> device_by_id_error;
  // DeviceByID calls that succeed before device_by_id_error applies.
  int device_by_id_passes = 0;
  std::optional<Error> enroll_error;
  // Runs at the start of every DeviceByID, on the serving thread; set before serving starts.
  std::function<void()> on_device_by_id;
  // Fails both ways of listing peers: NetworkPeers and NetworkMembers.
  std::optional<Error> network_peers_error;
  // Runs at the start of every NetworkMembership, on the serving thread.
  std::function<void()> on_network_membership;
  // Runs at the start of every UpdateNetworkMembership, on the serving thread.
  std::function<void()> on_update_network_membership;

  Result<control::Device> DeviceByID(const Context& ctx, std::string_view id) override;
  Result<control::Enrollment> EnrollNetworkDevice(const Context& ctx, const control::Device& d,
                                                  const control::NetworkMembership& m) override;
  Result<control::NetworkMembership> NetworkMembership(const Context& ctx,
                                                       std::string_view network_id,
                                                       std::string_view device_id) override;
  Result<control::NetworkMembership> UpdateNetworkMembership(
      const Context& ctx, std::string_view network_id, std::string_view device_id,
      const control::MembershipChange& change) override;
  Result<std::vector<control::NetworkPeer>> NetworkPeers(const Context& ctx,
                                                         std::string_view device_id,
                                                         std::string_view network_id) override;
  Result<std::vector<control::NetworkPeer>> NetworkMembers(const Context& ctx,
                                                           std::string_view network_id) override;
};

// The memory store with a revision counter that tests move by hand.
class CountingStore : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  uint64_t revision = 1;
  // False: answers as a store without a counter.
  bool offered = true;
  Result<uint64_t> NetworkRevision(const Context&, std::string_view) override {
    if (!offered) {
      return control::ErrNotOffered;
    }
    return revision;
  }
};

class Fixture {
 public:
  // What the server gets in place of the fixture's store, made over it.
  using StoreOnTop = std::function<std::unique_ptr<control::Store>(control::Store*)>;

  // Over the given store, or over a memory store of its own.
  explicit Fixture(Options opts = {}, bool counting = false, control::Store* backing = nullptr,
                   const StoreOnTop& on_top = nullptr);
  ~Fixture();

  // Serves a request exactly as given.
  std::unique_ptr<http::BufferedResponse> Serve(const RawRequest& req);
  // A request signed by the device (with its session token when it has one and with_token).
  std::unique_ptr<http::BufferedResponse> Send(TestDevice& device, const std::string& method,
                                               const std::string& target,
                                               const std::string& body = "", HeaderList extra = {},
                                               bool with_token = true);
  // The same request, signed now but not yet served.
  RawRequest Signed(TestDevice& device, const std::string& method, const std::string& target,
                    const std::string& body = "", HeaderList extra = {}, bool with_token = true);
  // The proof header for a request.
  std::string Proof(const client::ProofSigner& signer, std::string_view method,
                    std::string_view target, std::string_view body, std::string_view token);

  // A network created in the store with a join key pair made here (no slow derivation); an empty
  // cidr gives the default virtual range.
  control::Network CreateNetwork(const std::string& name, int64_t endpoint_ttl = 0,
                                 const std::string& cidr = "");
  // A new device joined to the network through the API (201 expected), session opened.
  TestDevice Join(const control::Network& network, std::string name = "laptop");
  // A join request signed with the network's join key pair; the body names the device.
  std::unique_ptr<http::BufferedResponse> JoinRequest(
      const control::Network& network, const TestDevice& device, std::string body = "",
      HeaderList extra = {}, const std::string& target = "/v1/networks/join");
  // The same request, not yet served.
  RawRequest JoinRaw(const control::Network& network, const TestDevice& device,
                     std::string body = "", HeaderList extra = {},
                     const std::string& target = "/v1/networks/join");
  // A join request whose body carries, as "deviceSignature", what sign gives for the proof's
  // nonce and time stamp (the clock's time).
  using DeviceSignatureFn = std::function<std::string(std::span<const uint8_t> nonce, Time at)>;
  std::unique_ptr<http::BufferedResponse> SignedJoinRequest(const control::Network& network,
                                                            const TestDevice& device,
                                                            const DeviceSignatureFn& sign);
  std::unique_ptr<http::BufferedResponse> CreateSession(TestDevice& device);
  std::string SessionBody(const TestDevice& device, Time at);

  std::vector<boost::json::object> LogRecords() const;

  FakeClock clock;
  // The peer address of the requests Send and JoinRequest make.
  std::string remote_addr = "192.0.2.10:40000";
  std::unique_ptr<control::MemoryStore> memory;
  // What the fixture's store forwards to: the given store, or memory.
  control::Store* backing = nullptr;
  std::unique_ptr<FaultyStore> faulty;
  std::unique_ptr<CountingStore> counting;
  std::unique_ptr<control::Store> on_top;
  control::Store* store = nullptr;
  std::unique_ptr<control::SessionManager> sessions;
  std::unique_ptr<Server> server;
  std::vector<uint8_t> ticket_key;

 private:
  std::FILE* log_file_ = nullptr;
  std::unique_ptr<log::Logger> logger_;
  std::map<std::string, requestproof::JoinKeyPair> join_keys_;  // by network ID
};

boost::json::object ParseBody(const http::BufferedResponse& res);

}  // namespace corvanlink::httpapi::testing
