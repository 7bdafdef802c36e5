// Micro-benchmarks of the control domain's shared structures at two sizes each, to show that the
// cost per call does not grow with the number of sessions, nonces, keys or memberships.

#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/context.h"
#include "platform/crypto.h"
#include "server/internal/abuse/limiter.h"
#include "server/internal/control/memory_store.h"
#include "server/internal/control/network_join_proof.h"
#include "server/internal/control/network_policy.h"
#include "server/internal/control/replay_guard.h"
#include "server/internal/control/session_manager.h"
#include "server/internal/control/virtual_ipv4.h"
#include "server/internal/identity/identity.h"

namespace corvanlink {
namespace {

const Time kBase = Time::Date(2026, 1, 1, 0, 0, 0, 0);

// A clock that moves forward by a fixed step on every reading.
class SteppingClock {
 public:
  explicit SteppingClock(Duration step) : step_(step.count()) {}
  Clock AsClock() {
    return [this] { return kBase.Add(Duration(ns_.fetch_add(step_))); };
  }

 private:
  int64_t step_;
  std::atomic<int64_t> ns_{0};
};

// Create and check one session while the manager holds range(0) live sessions: every device
// holds two, so each Create ends that device's older session and the total stays put.
void BM_SessionCreateAuthenticate(benchmark::State& state) {
  const int64_t live = state.range(0);
  SteppingClock clock(Duration::Microseconds(1));
  auto manager =
      std::move(*control::NewSessionManager(Duration::Minutes(15), live, 2, clock.AsClock()));
  const int64_t devices = live / 2;
  std::vector<std::string> ids;
  for (int64_t i = 0; i < devices; ++i) {
    ids.push_back("device-" + std::to_string(i));
    benchmark::DoNotOptimize(manager->Create(ids.back()));
    benchmark::DoNotOptimize(manager->Create(ids.back()));
  }
  int64_t i = 0;
  for (auto _ : state) {
    auto s = manager->Create(ids[i++ % devices]);
    auto auth = manager->AuthenticateBearerToken("Bearer " + s->Token);
    if (!auth.Live) {
      state.SkipWithError("session not live");
      break;
    }
  }
  state.counters["sessions"] = static_cast<double>(manager->SessionCount());
}
BENCHMARK(BM_SessionCreateAuthenticate)->Arg(4096)->Arg(65536);

// Accept one fresh nonce while range(0) are remembered: the clock advances by ttl/size per call,
// so each call sweeps one expired record and adds one.
void BM_ReplayGuardUse(benchmark::State& state) {
  const int64_t size = state.range(0);
  const Duration ttl = Duration::Minutes(5);
  // Rounded up, so that size steps always cover the lifetime of a nonce.
  SteppingClock clock(Duration(ttl.count() / size + 1));
  auto guard = control::NewReplayGuard(ttl, size, 512, clock.AsClock());
  std::vector<std::string> owners;
  for (int i = 0; i < 4096; ++i) {
    owners.push_back("device-" + std::to_string(i));
  }
  std::vector<uint8_t> nonce(16, 0);
  uint64_t n = 0;
  auto next = [&] {
    ++n;
    for (int b = 0; b < 8; ++b) {
      nonce[b] = static_cast<uint8_t>(n >> (8 * b));
    }
    // A stamp in the past: each nonce is kept for ttl from its acceptance.
    return guard->Use(owners[n % owners.size()], nonce, Time());
  };
  for (int64_t i = 0; i < size; ++i) {
    next();
  }
  int64_t refused = 0;
  for (auto _ : state) {
    if (!next()) {
      ++refused;
    }
  }
  state.counters["remembered"] = static_cast<double>(guard->Size());
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_ReplayGuardUse)->Arg(8192)->Arg(131072);

// Admit events for twice as many distinct keys as the table holds, so every call evicts the
// least recently used key.
void BM_LimiterAllowUnderEviction(benchmark::State& state) {
  const int64_t capacity = state.range(0);
  auto limiter = std::move(
      *abuse::NewLimiter(Duration::Seconds(60), 10, capacity, int64_t{1} << 62, SystemClock()));
  std::vector<std::string> keys;
  for (int64_t i = 0; i < 2 * capacity; ++i) {
    keys.push_back("198.51.100." + std::to_string(i));
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter->Allow(keys[i++ % keys.size()]));
  }
  state.counters["keys"] = static_cast<double>(limiter->KeyCount());
}
BENCHMARK(BM_LimiterAllowUnderEviction)->Arg(1024)->Arg(16384);

// A store with range(0) memberships: one /16 network with 255 members (each with one
// endpoint), the rest spread over networks of 250 members.
struct PeerStore {
  std::unique_ptr<control::MemoryStore> store = control::NewMemoryStore();
  control::Network target;
  std::string requester;
  std::unordered_set<std::string> taken;
};

control::Network makeNetwork(control::Store& store, const std::string& name) {
  control::Network n;
  n.ID = *control::NewNetworkID();
  n.Name = name;
  crypto::Digest key = crypto::Sha256Sum(crypto::AsBytes(name));
  n.JoinProofPublicKey.assign(key.begin(), key.end());
  n.JoinProofSelector = *control::NetworkJoinProofSelector(name, n.JoinProofPublicKey);
  return *store.CreateNetwork(Context(), n);
}

void enrol(control::Store& store, const control::Network& net, int64_t serial,
           std::string* id_out) {
  control::Device d;
  crypto::Digest key = crypto::Sha256Sum(crypto::AsBytes("device " + std::to_string(serial)));
  d.PublicKey.assign(key.begin(), key.end());
  d.ID = *identity::DeriveDeviceID(d.PublicKey);
  d.Name = "device-" + std::to_string(serial);
  control::NetworkMembership m;
  m.NetworkID = net.ID;
  m.State = "active";
  m.AutoConnect = true;
  if (!store.EnrollNetworkDevice(Context(), d, m)) {
    return;  // an address pool miss; the store simply has one member fewer
  }
  std::vector<control::Endpoint> eps = {{"192.0.2.1:41641", "reported", kBase}};
  (void)store.ReplaceEndpoints(Context(), d.ID, eps);
  if (id_out != nullptr) {
    *id_out = d.ID;
  }
}

PeerStore& peerStore(int64_t memberships) {
  static std::map<int64_t, std::unique_ptr<PeerStore>> cache;
  auto& slot = cache[memberships];
  if (slot) {
    return *slot;
  }
  slot = std::make_unique<PeerStore>();
  PeerStore& ps = *slot;
  ps.target = makeNetwork(*ps.store, "target");
  int64_t serial = 0;
  for (int i = 0; i < 255; ++i) {
    enrol(*ps.store, ps.target, serial++, i == 0 ? &ps.requester : nullptr);
  }
  for (int net = 0; serial < memberships; ++net) {
    control::Network other = makeNetwork(*ps.store, "other-" + std::to_string(net));
    for (int i = 0; i < 250 && serial < memberships; ++i) {
      enrol(*ps.store, other, serial++, nullptr);
    }
  }
  auto members = ps.store->NetworkMembers(Context(), ps.target.ID);
  for (const auto& p : *members) {
    ps.taken.insert(p.Membership.VirtualIP);
  }
  return ps;
}

void BM_NetworkPeers(benchmark::State& state) {
  PeerStore& ps = peerStore(state.range(0));
  Context ctx;
  size_t peers = 0;
  for (auto _ : state) {
    auto r = ps.store->NetworkPeers(ctx, ps.requester, ps.target.ID);
    peers = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["peers"] = static_cast<double>(peers);
}
BENCHMARK(BM_NetworkPeers)->Arg(2500)->Arg(10000)->Arg(40000)->Unit(benchmark::kMicrosecond);

// The address a new device would get in the /16 network whose 255 members hold addresses.
void BM_AllocateVirtualIPv4(benchmark::State& state) {
  PeerStore& ps = peerStore(state.range(0));
  int64_t i = 0;
  for (auto _ : state) {
    auto ip = control::AllocateVirtualIPv4InCIDR(ps.target.VirtualIPv4CIDR, ps.target.ID,
                                                 "new-device-" + std::to_string(i++), ps.taken);
    benchmark::DoNotOptimize(ip);
  }
  state.counters["taken"] = static_cast<double>(ps.taken.size());
}
BENCHMARK(BM_AllocateVirtualIPv4)->Arg(2500)->Arg(10000);

}  // namespace
}  // namespace corvanlink

BENCHMARK_MAIN();
