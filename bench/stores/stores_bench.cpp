// Store benchmarks: the reads of a peers poll, a peer listing, and commits of the SQLite store on
// a database of 100 000 devices; one change of the JSON store holding 10 000 devices and 10 000
// memberships. Files live in a private directory under $TMPDIR (the disk the stores would use);
// the large database is built on /dev/shm, where building it needs no fsyncs, and copied to
// disk for the commit benchmarks.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/base64url.h"
#include "platform/crypto.h"
#include "server/internal/control/network_join_proof.h"
#include "server/internal/control/presence.h"
#include "server/internal/control/presence_writer.h"
#include "server/internal/filestore/filestore.h"
#include "server/internal/identity/identity.h"
#include "server/internal/sqlitestore/sqlitestore.h"

namespace corvanlink {
namespace {

namespace fs = std::filesystem;

// Private directories, removed at exit.
class benchDirs {
 public:
  benchDirs() {
    disk_ = make(fs::temp_directory_path());
    memory_ = fs::is_directory("/dev/shm") ? make("/dev/shm") : disk_;
  }
  ~benchDirs() {
    std::error_code ec;
    fs::remove_all(disk_, ec);
    fs::remove_all(memory_, ec);
  }
  std::string Disk(std::string_view name) const { return (fs::path(disk_) / name).string(); }
  std::string Memory(std::string_view name) const { return (fs::path(memory_) / name).string(); }

 private:
  static std::string make(const fs::path& parent) {
    std::string tmpl = (parent / "corvanlink-bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::abort();
    }
    return tmpl;
  }
  std::string disk_, memory_;
};

benchDirs& Dirs() {
  static benchDirs dirs;
  return dirs;
}

template <typename T>
T Must(Result<T> r) {
  if (!r) {
    (void)std::fprintf(stderr, "bench setup: %s\n", r.error().message().c_str());
    std::abort();
  }
  return std::move(*r);
}

void Must(const Status& st) {
  if (!st) {
    (void)std::fprintf(stderr, "bench setup: %s\n", st.error().message().c_str());
    std::abort();
  }
}

std::vector<uint8_t> Key(std::string_view seed) {
  crypto::Digest d = crypto::Sha256Sum(crypto::AsBytes("bench " + std::string(seed)));
  return std::vector<uint8_t>(d.begin(), d.end());
}

const Time kT0 = Time::Date(2026, 3, 1, 12, 0, 0, 0);

control::Network NetworkSpec(int i) {
  control::Network n;
  n.ID = base64url::Encode(Key("network id " + std::to_string(i)));
  n.Name = "net-" + std::to_string(i);
  n.JoinProofPublicKey = Key("join " + std::to_string(i));
  n.JoinProofSelector = Must(control::NetworkJoinProofSelector(n.Name, n.JoinProofPublicKey));
  // A /23: room for 255 members, with enough free addresses that allocation never runs out
  // of attempts.
  n.VirtualIPv4CIDR =
      "10." + std::to_string(i / 128) + "." + std::to_string((i % 128) * 2) + ".0/23";
  n.CreatedAt = kT0;
  n.UpdatedAt = kT0;
  return n;
}

control::Device DeviceSpec(int i) {
  control::Device d;
  d.Name = "device-" + std::to_string(i);
  d.PublicKey = Key("device " + std::to_string(i));
  d.ID = Must(identity::DeriveDeviceID(d.PublicKey));
  d.CreatedAt = kT0;
  d.LastSeenAt = kT0;
  return d;
}

control::NetworkMembership MembershipSpec(const control::Network& n, Time at) {
  control::NetworkMembership m;
  m.NetworkID = n.ID;
  m.State = "active";
  m.AutoConnect = true;
  m.JoinedAt = at;
  m.LastSeenAt = at;
  return m;
}

// --- SQLite: 100 000 devices in 400 networks; network 0 is full (255 members with two
// endpoints each), the others have 250 members ---

constexpr int kNetworks = 400;
constexpr int kMembersPerNetwork = 250;
constexpr int kFullNetwork = 255;

struct largeStore {
  std::string memory_path;
  std::unique_ptr<sqlitestore::Store> store;
  std::vector<control::Network> networks;
  std::vector<std::vector<std::string>> members;  // device IDs per network
};

largeStore& Large() {
  static largeStore* large = [] {
    auto* l = new largeStore;
    l->memory_path = Dirs().Memory("large.sqlite");
    l->store = Must(sqlitestore::Store::Open(l->memory_path));
    Context ctx;
    int device = 0;
    for (int i = 0; i < kNetworks; ++i) {
      l->networks.push_back(Must(l->store->CreateNetwork(ctx, NetworkSpec(i))));
      l->members.emplace_back();
      int count = i == 0 ? kFullNetwork : kMembersPerNetwork;
      for (int j = 0; j < count; ++j) {
        control::Device d = DeviceSpec(device++);
        Must(l->store->EnrollNetworkDevice(ctx, d, MembershipSpec(l->networks.back(), kT0)));
        l->members.back().push_back(d.ID);
        if (i == 0) {
          Must(l->store->ReplaceEndpoints(
              ctx, d.ID,
              {{"198.51.100." + std::to_string(j % 250) + ":41641", "observed", kT0},
               {"10.200.0." + std::to_string(j % 250) + ":41641", "reported", kT0}}));
        }
      }
    }
    return l;
  }();
  return *large;
}

// A random member of a random network of the large store.
struct pick {
  const control::Network& network;
  const std::string& device_id;
};
pick Pick(largeStore& l, std::mt19937& rng) {
  size_t n = rng() % kNetworks;
  return {l.networks[n], l.members[n][rng() % l.members[n].size()]};
}

// A device's polling reads, against the large store.
void BM_SQLiteNetworkByID(benchmark::State& state) {
  largeStore& l = Large();
  Context ctx;
  std::mt19937 rng(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(l.store->NetworkByID(ctx, l.networks[rng() % kNetworks].ID));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SQLiteNetworkByID);

void BM_SQLiteNetworkMembership(benchmark::State& state) {
  largeStore& l = Large();
  Context ctx;
  std::mt19937 rng(2);
  for (auto _ : state) {
    pick p = Pick(l, rng);
    benchmark::DoNotOptimize(l.store->NetworkMembership(ctx, p.network.ID, p.device_id));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SQLiteNetworkMembership);

void BM_SQLiteNetworkRevision(benchmark::State& state) {
  largeStore& l = Large();
  Context ctx;
  std::mt19937 rng(3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(l.store->NetworkRevision(ctx, l.networks[rng() % kNetworks].ID));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SQLiteNetworkRevision);

// The three reads of a poll answered from the cache (304).
void BM_SQLiteCachedPoll(benchmark::State& state) {
  largeStore& l = Large();
  Context ctx;
  std::mt19937 rng(4);
  for (auto _ : state) {
    pick p = Pick(l, rng);
    benchmark::DoNotOptimize(l.store->NetworkByID(ctx, p.network.ID));
    benchmark::DoNotOptimize(l.store->NetworkMembership(ctx, p.network.ID, p.device_id));
    benchmark::DoNotOptimize(l.store->NetworkRevision(ctx, p.network.ID));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SQLiteCachedPoll);

// A full listing: 254 peers with two endpoints each.
void BM_SQLiteNetworkPeers255(benchmark::State& state) {
  largeStore& l = Large();
  Context ctx;
  std::mt19937 rng(5);
  size_t peers = 0;
  for (auto _ : state) {
    auto r = l.store->NetworkPeers(ctx, l.members[0][rng() % kFullNetwork], l.networks[0].ID);
    peers = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["peers"] = static_cast<double>(peers);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SQLiteNetworkPeers255);

// The yardstick of the API's hot path: one Ed25519 signature check, which every request pays.
void BM_Ed25519Verify(benchmark::State& state) {
  auto key = crypto::Ed25519PrivateKey::FromSeed(Key("signer"));
  std::string message(200, 'm');
  crypto::Ed25519Signature sig = key.Sign(crypto::AsBytes(message));
  crypto::Ed25519PublicKey pub = key.PublicKey();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::Ed25519Verify(pub, crypto::AsBytes(message), sig));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify);

// --- SQLite commits, on disk with the default synchronous setting, on a copy of the large
// store ---

struct diskStore {
  std::unique_ptr<sqlitestore::Store> store;
  int next_device = 1000000;
};

diskStore& Disk() {
  static diskStore* disk = [] {
    largeStore& l = Large();
    std::string path = Dirs().Disk("large.sqlite");
    Must(sqlitestore::Backup(l.memory_path, path));
    auto* d = new diskStore;
    d->store = Must(sqlitestore::Store::Open(path));
    // Room for new members: networks with free places.
    Context ctx;
    for (int i = kNetworks; i < kNetworks + 40; ++i) {
      Must(d->store->CreateNetwork(ctx, NetworkSpec(i)));
    }
    return d;
  }();
  return *disk;
}

void BM_SQLiteEnrollNetworkDevice(benchmark::State& state) {
  diskStore& d = Disk();
  Context ctx;
  for (auto _ : state) {
    int i = d.next_device++;
    control::Network n = NetworkSpec(kNetworks + (i % 40));
    Must(d.store->EnrollNetworkDevice(ctx, DeviceSpec(i), MembershipSpec(n, kT0)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SQLiteEnrollNetworkDevice)->UseRealTime()->MinTime(2);

void BM_SQLiteUpdateDeviceSeen(benchmark::State& state) {
  Disk();
  largeStore& l = Large();
  Context ctx;
  int64_t tick = 0;
  std::mt19937 rng(6);
  for (auto _ : state) {
    ++tick;
    Must(Disk().store->UpdateDeviceSeen(ctx, Pick(l, rng).device_id,
                                        kT0.Add(Duration::Seconds(tick))));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SQLiteUpdateDeviceSeen)->UseRealTime()->MinTime(2);

// The membership half of a presence refresh: read, then upsert with a new time.
void BM_SQLiteMembershipPresence(benchmark::State& state) {
  Disk();
  largeStore& l = Large();
  Context ctx;
  int64_t tick = 0;
  std::mt19937 rng(7);
  for (auto _ : state) {
    ++tick;
    pick p = Pick(l, rng);
    auto m = Must(Disk().store->NetworkMembership(ctx, p.network.ID, p.device_id));
    m.LastSeenAt = kT0.Add(Duration::Seconds(tick));
    Must(Disk().store->UpsertNetworkMembership(ctx, m));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SQLiteMembershipPresence)->UseRealTime()->MinTime(2);

// --- SQLite presence through the batching writer: 100 000 devices each due every 15 seconds,
// a device and a membership refresh each, about 13 300 updates a second ---

constexpr int kFleet = kNetworks * kMembersPerNetwork + (kFullNetwork - kMembersPerNetwork);
constexpr int64_t kFlushesPerSecond =
    Duration::Seconds(1).count() / control::kPresenceFlushInterval.count();
// The devices that come due within one flush interval.
constexpr int kDuePerFlush = static_cast<int>(
    kFleet / (control::kPresenceRefreshInterval.count() / control::kPresenceFlushInterval.count()));

double processCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Queues the refreshes of the next kDuePerFlush devices of the fleet (round robin) at time at.
void queueDue(control::PresenceWriter& w, largeStore& l, size_t& next, Time at) {
  for (int i = 0; i < kDuePerFlush; ++i) {
    size_t n = next % kNetworks;
    size_t m = (next / kNetworks) % l.members[n].size();
    ++next;
    const std::string& id = l.members[n][m];
    w.DeviceSeen(id, at);
    w.MembershipSeen(l.networks[n].ID, id, at);
  }
}

// The fleet's presence at its real rate: every flush interval the due refreshes are queued and
// flushed, then the loop waits for the next interval. cpu_cores is the process's CPU time per
// wall second while keeping that rate (queueing included).
void BM_SQLitePresenceFleet(benchmark::State& state) {
  diskStore& d = Disk();
  largeStore& l = Large();
  control::PresenceWriter writer(d.store.get(), nullptr);
  Context ctx;
  size_t next = 0;
  Time at = kT0.Add(Duration::Hours(1));
  int64_t updates = 0;
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = processCPUSeconds();
  auto tick = start;
  for (auto _ : state) {
    at = at.Add(control::kPresenceFlushInterval);
    queueDue(writer, l, next, at);
    updates += static_cast<int64_t>(writer.Pending());
    Must(writer.Flush(ctx));
    tick += std::chrono::nanoseconds(control::kPresenceFlushInterval.count());
    std::this_thread::sleep_until(tick);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["commits_per_s"] = static_cast<double>(state.iterations()) / wall;
  state.counters["updates_per_s"] = static_cast<double>(updates) / wall;
  state.counters["cpu_cores"] = (processCPUSeconds() - cpu_start) / wall;
}
BENCHMARK(BM_SQLitePresenceFleet)
    ->UseRealTime()
    ->Iterations(kFlushesPerSecond * 20)
    ->Unit(benchmark::kMillisecond);

// One flush of the updates one interval brings, as fast as it goes: the headroom.
void BM_SQLitePresenceFlush(benchmark::State& state) {
  diskStore& d = Disk();
  largeStore& l = Large();
  control::PresenceWriter writer(d.store.get(), nullptr);
  Context ctx;
  size_t next = 0;
  Time at = kT0.Add(Duration::Hours(2));
  for (auto _ : state) {
    at = at.Add(control::kPresenceFlushInterval);
    queueDue(writer, l, next, at);
    Must(writer.Flush(ctx));
  }
  state.SetItemsProcessed(state.iterations() * kDuePerFlush * 2);
}
BENCHMARK(BM_SQLitePresenceFlush)->UseRealTime()->MinTime(2)->Unit(benchmark::kMillisecond);

// --- JSON: one change with 10 000 devices and 10 000 memberships in the file ---

// A store file with devices members of 40 networks of 250; the addresses are left to the
// repair at open.
std::string JSONDocument() {
  std::string out = "{\"version\": 2, \"devices\": [";
  for (int i = 0; i < 10000; ++i) {
    control::Device d = DeviceSpec(i);
    out += (i ? "," : "") + std::string("{\"id\": \"") + d.ID + "\", \"name\": \"" + d.Name +
           "\", \"publicKey\": \"" + base64url::Encode(d.PublicKey) +
           "\", \"createdAt\": \"2026-03-01T12:00:00Z\", \"lastSeenAt\": "
           "\"2026-03-01T12:00:00Z\"}";
  }
  out += "], \"networks\": [";
  for (int i = 0; i < 40; ++i) {
    control::Network n = NetworkSpec(i);
    out += (i ? "," : "") + std::string("{\"id\": \"") + n.ID + "\", \"name\": \"" + n.Name +
           "\", \"joinProofSelector\": \"" + n.JoinProofSelector +
           "\", \"joinProofPublicKey\": \"" + base64url::Encode(n.JoinProofPublicKey) +
           "\", \"virtualIpv4Cidr\": \"" + n.VirtualIPv4CIDR +
           "\", \"createdAt\": \"2026-03-01T12:00:00Z\", \"updatedAt\": " +
           "\"2026-03-01T12:00:00Z\"}";
  }
  out += "], \"memberships\": [";
  for (int i = 0; i < 10000; ++i) {
    out += (i ? "," : "") + std::string("{\"networkId\": \"") + NetworkSpec(i / 250).ID +
           "\", \"deviceId\": \"" + DeviceSpec(i).ID +
           "\", \"role\": \"member\", \"state\": \"active\", \"autoConnect\": true, \"joinedAt\": "
           "\"2026-03-01T12:00:00Z\", \"lastSeenAt\": \"2026-03-01T12:00:00Z\"}";
  }
  return out + "]}\n";
}

void jsonChange(benchmark::State& state, const std::string& path) {
  static const std::string document = JSONDocument();
  std::ofstream(path) << document;
  auto store = Must(filestore::Store::Open(path));
  Context ctx;
  int64_t tick = 0;
  for (auto _ : state) {
    ++tick;
    Must(store->UpdateDeviceSeen(ctx, DeviceSpec(static_cast<int>(tick % 10000)).ID,
                                 kT0.Add(Duration::Seconds(tick))));
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
  state.SetItemsProcessed(state.iterations());
}

void BM_JSONChange10k(benchmark::State& state) { jsonChange(state, Dirs().Disk("state.json")); }
BENCHMARK(BM_JSONChange10k)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// The same without the cost of the disk: cloning, encoding and writing to memory.
void BM_JSONChange10kMemory(benchmark::State& state) {
  jsonChange(state, Dirs().Memory("state.json"));
}
BENCHMARK(BM_JSONChange10kMemory)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace corvanlink

BENCHMARK_MAIN();
