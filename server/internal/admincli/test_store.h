/*
 * TestStore implements control::Store by sending every method except Traits through call(). call()
 * counts the call under its method name and, once a FailOn threshold is reached, returns the
 * injected error instead of reaching the MemoryStore. The three single-network lookups and
 * Networks also pass their results through shown(), which swaps in any OverrideNetwork record with
 * the same ID; the write methods return the inner store's record untouched. AdminTest owns one
 * TestStore, a FakeClock starting at T0 and a default range, and run() hands all three to
 * admincli::Run. Its setup helpers write through inner(), so setup is never counted, failed or
 * overridden.
 */
#pragma once

// Test support: a store that forwards to a MemoryStore but can show networks as a hand-edited or
// older store file would hold them, fail one operation, and count calls; and a fixture that runs
// admin commands against it with a fixed clock.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"
#include "platform/fake_clock.h"
#include "server/internal/admincli/admin_testing.h"
#include "server/internal/admincli/admincli.h"
#include "server/internal/control/memory_store.h"
#include "server/internal/control/network_join_proof.h"
#include "server/internal/identity/identity.h"

namespace corvanlink::admincli {

class TestStore final : public control::Store {
 public:
  // Direct access to the wrapped store; setup and inspection through it leave counts, failures and
  // overrides out of play.
  control::MemoryStore& inner() { return inner_; }

  // Lookups and listings return this record for its ID instead of the stored one.
  void OverrideNetwork(const control::Network& n) { overrides_[n.ID] = n; }
  // op fails with err once it has been called `after` times.
  void FailOn(const std::string& op, Error err, int after = 0) {
    // Replaces any earlier failure set for op. The failure is never cleared: with after=1 the
    // first call passes (count 0), and the second and every later call fail.
    fail_.insert_or_assign(op, Failure{std::move(err), after});
  }
  // An op that was never called gives 0. Calls that failed are counted too.
  int Calls(const std::string& op) const {
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }

  // Traits is neither counted nor able to fail.
  control::StoreTraits Traits() const override { return inner_.Traits(); }
  Result<uint64_t> NetworkRevision(const Context& ctx, std::string_view id) override {
    return call("NetworkRevision", [&] { return inner_.NetworkRevision(ctx, id); });
  }
  Result<control::NetworkMembership> UpdateNetworkMembership(
      const Context& ctx, std::string_view network_id, std::string_view device_id,
      const control::MembershipChange& change) override {
    return call("UpdateNetworkMembership",
                [&] { return inner_.UpdateNetworkMembership(ctx, network_id, device_id, change); });
  }
  Result<control::Device> CreateDevice(const Context& ctx, const control::Device& d) override {
    return call("CreateDevice", [&] { return inner_.CreateDevice(ctx, d); });
  }
  Result<control::Device> DeviceByID(const Context& ctx, std::string_view id) override {
    return call("DeviceByID", [&] { return inner_.DeviceByID(ctx, id); });
  }
  Result<control::Device> DeviceByPublicKey(const Context& ctx,
                                            std::span<const uint8_t> key) override {
    return call("DeviceByPublicKey", [&] { return inner_.DeviceByPublicKey(ctx, key); });
  }
  Result<std::vector<control::Device>> Devices(const Context& ctx) override {
    return call("Devices", [&] { return inner_.Devices(ctx); });
  }
  Result<control::Device> RenameDevice(const Context& ctx, std::string_view id,
                                       std::string_view name) override {
    return call("RenameDevice", [&] { return inner_.RenameDevice(ctx, id, name); });
  }
  Status UpdateDeviceSeen(const Context& ctx, std::string_view id, Time at) override {
    return call("UpdateDeviceSeen", [&] { return inner_.UpdateDeviceSeen(ctx, id, at); });
  }
  Status BlockDevice(const Context& ctx, std::string_view id, Time at) override {
    return call("BlockDevice", [&] { return inner_.BlockDevice(ctx, id, at); });
  }
  Status UnblockDevice(const Context& ctx, std::string_view id) override {
    return call("UnblockDevice", [&] { return inner_.UnblockDevice(ctx, id); });
  }
  Status ReplaceEndpoints(const Context& ctx, std::string_view id,
                          const std::vector<control::Endpoint>& e) override {
    return call("ReplaceEndpoints", [&] { return inner_.ReplaceEndpoints(ctx, id, e); });
  }
  Result<std::vector<control::Endpoint>> Endpoints(const Context& ctx,
                                                   std::string_view id) override {
    return call("Endpoints", [&] { return inner_.Endpoints(ctx, id); });
  }
  Result<control::Network> CreateNetwork(const Context& ctx, const control::Network& n) override {
    return call("CreateNetwork", [&] { return inner_.CreateNetwork(ctx, n); });
  }
  Result<control::Network> NetworkByID(const Context& ctx, std::string_view id) override {
    // Only a successful lookup is substituted; an error passes through unchanged.
    return shown(call("NetworkByID", [&] { return inner_.NetworkByID(ctx, id); }));
  }
  Result<control::Network> NetworkByName(const Context& ctx, std::string_view name) override {
    return shown(call("NetworkByName", [&] { return inner_.NetworkByName(ctx, name); }));
  }
  Result<control::Network> NetworkByJoinProofSelector(const Context& ctx,
                                                      std::string_view s) override {
    return shown(call("NetworkByJoinProofSelector",
                      [&] { return inner_.NetworkByJoinProofSelector(ctx, s); }));
  }
  // A failed listing is returned as it is. Otherwise each element is replaced by the override with
  // its ID, if there is one.
  Result<std::vector<control::Network>> Networks(const Context& ctx) override {
    auto list = call("Networks", [&] { return inner_.Networks(ctx); });
    if (list.ok()) {
      for (control::Network& n : *list) {
        // shown() of a successful result never returns an error, so the dereference always has a
        // value.
        n = *shown(n);
      }
    }
    return list;
  }
  Result<control::Network> RenameNetwork(const Context& ctx, std::string_view id,
                                         std::string_view name, Time at) override {
    // The renamed record is returned as the inner store holds it, with no override applied.
    return call("RenameNetwork", [&] { return inner_.RenameNetwork(ctx, id, name, at); });
  }
  Status DeleteNetwork(const Context& ctx, std::string_view id) override {
    return call("DeleteNetwork", [&] { return inner_.DeleteNetwork(ctx, id); });
  }
  Result<control::Network> UpdateNetworkJoinProof(const Context& ctx, std::string_view id,
                                                  std::string_view selector,
                                                  std::span<const uint8_t> key, Time at) override {
    return call("UpdateNetworkJoinProof",
                [&] { return inner_.UpdateNetworkJoinProof(ctx, id, selector, key, at); });
  }
  Result<control::Network> UpdateNetworkBroadcastMode(const Context& ctx, std::string_view id,
                                                      std::string_view mode, Time at) override {
    return call("UpdateNetworkBroadcastMode",
                [&] { return inner_.UpdateNetworkBroadcastMode(ctx, id, mode, at); });
  }
  Result<control::Network> UpdateNetworkUnderlayIPMode(const Context& ctx, std::string_view id,
                                                       std::string_view mode, Time at) override {
    return call("UpdateNetworkUnderlayIPMode",
                [&] { return inner_.UpdateNetworkUnderlayIPMode(ctx, id, mode, at); });
  }
  Result<control::Network> UpdateNetworkEndpointTTL(const Context& ctx, std::string_view id,
                                                    int64_t seconds, Time at) override {
    return call("UpdateNetworkEndpointTTL",
                [&] { return inner_.UpdateNetworkEndpointTTL(ctx, id, seconds, at); });
  }
  Result<control::Network> UpdateNetworkMemberLimit(const Context& ctx, std::string_view id,
                                                    int64_t limit, Time at) override {
    return call("UpdateNetworkMemberLimit",
                [&] { return inner_.UpdateNetworkMemberLimit(ctx, id, limit, at); });
  }
  Result<control::Enrollment> EnrollNetworkDevice(const Context& ctx, const control::Device& d,
                                                  const control::NetworkMembership& m) override {
    return call("EnrollNetworkDevice", [&] { return inner_.EnrollNetworkDevice(ctx, d, m); });
  }
  Result<control::NetworkMembership> UpsertNetworkMembership(
      const Context& ctx, const control::NetworkMembership& m) override {
    return call("UpsertNetworkMembership", [&] { return inner_.UpsertNetworkMembership(ctx, m); });
  }
  Result<control::NetworkMembership> NetworkMembership(const Context& ctx,
                                                       std::string_view network_id,
                                                       std::string_view device_id) override {
    return call("NetworkMembership",
                [&] { return inner_.NetworkMembership(ctx, network_id, device_id); });
  }
  Status DeleteNetworkMembership(const Context& ctx, std::string_view network_id,
                                 std::string_view device_id) override {
    return call("DeleteNetworkMembership",
                [&] { return inner_.DeleteNetworkMembership(ctx, network_id, device_id); });
  }
  Result<std::vector<control::NetworkPeer>> NetworkMembers(const Context& ctx,
                                                           std::string_view id) override {
    // Counted and failable like the other calls; the list test fails its second call.
    return call("NetworkMembers", [&] { return inner_.NetworkMembers(ctx, id); });
  }
  Result<std::vector<control::NetworkMembershipView>> NetworkMembershipsByDevice(
      const Context& ctx, std::string_view id) override {
    return call("NetworkMembershipsByDevice",
                [&] { return inner_.NetworkMembershipsByDevice(ctx, id); });
  }
  Result<std::vector<control::NetworkPeer>> NetworkPeers(const Context& ctx,
                                                         std::string_view device_id,
                                                         std::string_view network_id) override {
    return call("NetworkPeers", [&] { return inner_.NetworkPeers(ctx, device_id, network_id); });
  }
  Status WritePresence(const Context& ctx,
                       std::span<const control::PresenceUpdate> updates) override {
    return call("WritePresence", [&] { return inner_.WritePresence(ctx, updates); });
  }

 private:
  // An injected error, and the call count from which it is returned.
  struct Failure {
    Error err;
    int after;
  };

  template <typename F>
  auto call(const std::string& op, F f) -> decltype(f()) {
    // n is the count before this call, and the counter rises even when the call then fails.
    int n = calls_[op]++;
    if (auto it = fail_.find(op); it != fail_.end() && n >= it->second.after) {
      // The Error converts to whichever Status or Result type f returns. f is not run, so the
      // inner store is not touched.
      return it->second.err;
    }
    return f();
  }

  // Matches on the ID of the returned record and replaces the whole record, so changes written to
  // the inner store later stay hidden while the override exists.
  Result<control::Network> shown(Result<control::Network> n) const {
    if (n.ok()) {
      if (auto it = overrides_.find(n->ID); it != overrides_.end()) {
        return it->second;
      }
    }
    return n;
  }

  control::MemoryStore inner_;
  // Override records keyed by network ID.
  std::map<std::string, control::Network> overrides_;
  // Injected failures keyed by method name.
  std::map<std::string, Failure> fail_;
  // Call counts keyed by method name, created on first call.
  std::map<std::string, int> calls_;
};

class AdminTest : public ::testing::Test {
 protected:
  // Fixed times with fractions, so that whole-second printing and microsecond storing show.
  static Time T0() { return Time::Date(2026, 1, 2, 3, 4, 5, 123456789); }
  // T0 as printed, cut to whole seconds.
  static constexpr std::string_view kT0Text = "2026-01-02T03:04:05Z";

  // Fresh streams on each run, so every Outcome holds only that run's output and exit code.
  Outcome run(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    int code = admincli::Run(Context(), store_, args, out, err, clock_.AsClock(), default_cidr_);
    return {code, out.str(), err.str()};
  }

  // A network straight into the store, with a join key that no secret derives: cheap, unlike
  // the deliberately slow derivation from a secret.
  control::Network addNetwork(const std::string& name, const std::string& cidr = "",
                              int64_t limit = 0) {
    // Written straight into the inner store, so setup is not counted and no FailOn failure can hit
    // it.
    control::Network n = TestNetwork(name, cidr, limit);
    // Creation and update time both start at T0.
    n.CreatedAt = n.UpdatedAt = T0();
    auto created = store_.inner().CreateNetwork(Context(), n);
    EXPECT_TRUE(created.ok()) << created.error().message();
    return *created;
  }

  struct MemberOptions {
    // By default a member is active and auto-connecting.
    std::string state = "active";
    bool auto_connect = true;
  };

  // Enrolls the device called name (created on first use) into the network.
  control::Enrollment enroll(const std::string& name, const control::Network& network,
                             MemberOptions opts) {
    control::Device d;
    // The key is the SHA-256 of "device:" plus the name, so a name always maps to the same key and
    // device ID.
    crypto::Digest key = crypto::Sha256Sum(crypto::AsBytes("device:" + name));
    d.PublicKey.assign(key.begin(), key.end());
    // The device ID is derived from the public key.
    d.ID = *identity::DeriveDeviceID(d.PublicKey);
    d.Name = name;
    d.CreatedAt = T0();
    d.LastSeenAt = T0();
    control::NetworkMembership m;
    m.NetworkID = network.ID;
    m.State = opts.state;
    m.AutoConnect = opts.auto_connect;
    m.JoinedAt = T0();
    m.LastSeenAt = T0();
    // Device and membership are written together in the inner store, bypassing counts and
    // failures.
    auto e = store_.inner().EnrollNetworkDevice(Context(), d, m);
    EXPECT_TRUE(e.ok()) << e.error().message();
    return *e;
  }
  control::Enrollment enroll(const std::string& name, const control::Network& network) {
    return enroll(name, network, MemberOptions{});
  }

  // Builds an identifier from a seed; the resolution test uses one that no network has.
  static std::string idFor(std::string_view seed) { return TestID(seed); }

  TestStore store_;
  // The clock starts at T0, and tests advance it to move updated_at.
  FakeClock clock_{T0()};
  // Empty by default and passed to Run on every run; tests set it before calling run().
  std::string default_cidr_;
};

}  // namespace corvanlink::admincli
