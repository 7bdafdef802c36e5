// Load generator for the control-plane API: starts corvanlink-server on loopback (SQLite store,
// rate limits raised), creates networks in its store, joins devices through the API and opens
// their sessions, then, scenario after scenario, keeps a number of requests in flight, each
// signed afresh like a real device. Prints requests per second, latency percentiles, the
// server's CPU time per request and the cost of one Ed25519 verification measured in the run.
//
//   corvanlink-api-load -server build/release/bin/corvanlink-server
//       [-scenario peers304,peers200,session,join] [-devices 400] [-active 0]
//       [-network-size 20] [-concurrency 16] [-seconds 10] [-http1 | -both]
//       [-store sqlite|json] [-server-stderr FILE]
//   corvanlink-api-load fleet [-devices 100000] [-seconds 300] ... (see fleet.cpp and its -h)

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/api/fleet.h"
#include "bench/api/load_common.h"
#include "client/proof.h"
#include "platform/crypto.h"
#include "platform/flags.h"
#include "platform/http/http_testing.h"
#include "platform/strings.h"
#include "server/cmd/corvanlink-server/open_store.h"
#include "server/internal/control/model.h"
#include "server/internal/control/network_policy.h"
#include "tests/apiclient/apiclient.h"
#include "tests/server_process/process.h"

namespace corvanlink::bench {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// The server remembers at most 131 072 request nonces per five minutes and refuses further signed
// requests with 404 until old ones expire. A run measures no refusals by staying under that,
// with a margin: the phases share what the fleet's set-up left.
constexpr int64_t kReplayBudget = 124000;

// The CPU time of the calling thread, in nanoseconds.
double threadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The yardstick: libsodium Ed25519 verifications of a proof-sized message, timed in CPU time
// like the server's share.
class verifyYardstick {
 public:
  verifyYardstick()
      : key_(*crypto::Ed25519PrivateKey::Generate()),
        msg_(200, 'm'),
        sig_(key_.Sign(crypto::AsBytes(msg_))),
        pub_(key_.PublicKey()) {}

  // CPU nanoseconds per verification, over n of them.
  double Sample(int n) const {
    const double start = threadCpuNanos();
    for (int i = 0; i < n; ++i) {
      if (!crypto::Ed25519Verify(pub_, crypto::AsBytes(msg_), sig_)) {
        std::abort();
      }
    }
    return (threadCpuNanos() - start) / n;
  }

  // On an otherwise idle load generator: 0.7 s of verifications.
  double Idle() const {
    int n = 0;
    const double start = threadCpuNanos();
    while (threadCpuNanos() - start < 700e6) {
      (void)Sample(100);
      n += 100;
    }
    return (threadCpuNanos() - start) / n;
  }

 private:
  crypto::Ed25519PrivateKey key_;
  std::string msg_;
  crypto::Ed25519Signature sig_;
  crypto::Ed25519PublicKey pub_;
};

struct measurePhase {
  std::string scenario;
  std::string base;
  bool h2;
};

struct PhaseResult {
  std::vector<double> latencies;  // microseconds
  int64_t errors = 0;
  std::string first_error;
  std::map<int, int64_t> statuses;
  double elapsed = 0;     // seconds
  double server_cpu = 0;  // seconds
  // One verification's CPU time, sampled every few hundred milliseconds during the phase: the
  // machine's speed drifts (other guests, caches shared with the server), and the yardstick
  // then drifts with the figure it divides.
  std::vector<double> verify_samples;  // nanoseconds
  // The phase ended at its share of the server's replay capacity, before its time was up.
  bool budget_reached = false;

  void Print(const measurePhase& phase, double verify_idle_ns) {
    std::sort(latencies.begin(), latencies.end());
    const double n = static_cast<double>(latencies.size());
    auto pct = [&](double p) {
      return latencies.empty() ? 0 : latencies[static_cast<size_t>(p * (n - 1))];
    };
    const double cpu_per_req_ns = n > 0 ? server_cpu / n * 1e9 : 0;
    std::printf("scenario=%s protocol=%s\n", phase.scenario.c_str(), phase.h2 ? "h2" : "http/1.1");
    std::printf("  requests=%.0f errors=%lld rps=%.0f p50_us=%.0f p99_us=%.0f%s\n", n,
                static_cast<long long>(errors), n / elapsed, pct(0.5), pct(0.99),
                budget_reached ? " (stopped at its share of the replay capacity)" : "");
    if (!first_error.empty()) {
      std::printf("  first error: %s\n", first_error.c_str());
    }
    for (auto [c, k] : statuses) {
      std::printf("  status %d: %lld\n", c, static_cast<long long>(k));
    }
    std::sort(verify_samples.begin(), verify_samples.end());
    const double verify_ns =
        verify_samples.empty() ? verify_idle_ns : verify_samples[verify_samples.size() / 2];
    std::printf("  server_cpu_us_per_request=%.1f ed25519_verify_us=%.1f ratio=%.2f\n",
                cpu_per_req_ns / 1000, verify_ns / 1000, cpu_per_req_ns / verify_ns);
    std::printf("  ed25519_verify_idle_us=%.1f ratio_idle=%.2f\n", verify_idle_ns / 1000,
                cpu_per_req_ns / verify_idle_ns);
    std::fflush(stdout);
  }
};

// Keeps `workers` requests in flight for the given seconds, or until max_requests were sent, each
// worker cycling through its slice of devices [0, count); measures latencies, statuses and the
// server's CPU time.
PhaseResult measure(
    int64_t workers, size_t count, int64_t seconds, int64_t max_requests, pid_t server,
    const measurePhase& phase, const verifyYardstick& yardstick,
    const std::function<Result<apiclient::Response>(apiclient::Connection&, size_t)>& request) {
  PhaseResult out;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> sent{0};
  std::mutex mu;
  std::condition_variable stopped;
  const double cpu_before = cpuSeconds(server);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  // Ten verifications (about 1 ms) every 200 ms: under 1 % of one core.
  threads.emplace_back([&] {
    std::vector<double> samples;
    std::unique_lock lock(mu);
    while (!stop.load()) {
      lock.unlock();
      samples.push_back(yardstick.Sample(10));
      lock.lock();
      // Woken by the phase's end, so that it is not held up by this thread's sleep.
      stopped.wait_for(lock, std::chrono::milliseconds(200), [&] { return stop.load(); });
    }
    out.verify_samples = std::move(samples);
  });
  for (int64_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      apiclient::Connection conn(phase.base, phase.h2);
      PhaseResult mine;
      std::vector<size_t> slice;
      for (size_t i = static_cast<size_t>(w); i < count; i += static_cast<size_t>(workers)) {
        slice.push_back(i);
      }
      if (slice.empty()) {
        return;  // more workers than devices
      }
      for (size_t k = 0; !stop.load(std::memory_order_relaxed); ++k) {
        if (sent.fetch_add(1) >= max_requests) {
          std::lock_guard lock(mu);
          stop = true;
          out.budget_reached = true;
          stopped.notify_all();
          break;
        }
        auto t0 = Clock::now();
        Result<apiclient::Response> res = request(conn, slice[k % slice.size()]);
        mine.latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!res.ok()) {
          if (mine.errors++ == 0) {
            mine.first_error = res.error().message();
          }
        } else {
          ++mine.statuses[res->status];
        }
      }
      std::lock_guard lock(mu);
      out.latencies.insert(out.latencies.end(), mine.latencies.begin(), mine.latencies.end());
      out.errors += mine.errors;
      if (out.first_error.empty()) {
        out.first_error = mine.first_error;
      }
      for (auto [c, n] : mine.statuses) {
        out.statuses[c] += n;
      }
    });
  }
  {
    std::unique_lock lock(mu);
    stopped.wait_for(lock, std::chrono::seconds(seconds), [&] { return stop.load(); });
    stop = true;
  }
  stopped.notify_all();
  for (auto& t : threads) {
    t.join();
  }
  out.elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  out.server_cpu = cpuSeconds(server) - cpu_before;
  return out;
}

int run(int argc, char** argv) {
  flags::FlagSet fs("corvanlink-api-load");
  std::string* server_bin =
      fs.String("server", "build/release/bin/corvanlink-server", "server binary");
  std::string* scenario_list =
      fs.String("scenario", "peers304",
                "comma-separated, run in order on one fleet: peers304, peers200, session, join (a "
                "session phase replaces the sessions the polls use: put it after them)");
  int64_t* devices = fs.Int64("devices", 400, "devices to join before measuring");
  int64_t* network_size = fs.Int64("network-size", 20, "members per network");
  int64_t* active =
      fs.Int64("active", 0, "devices the measured phase polls or signs in (0: all of them)");
  int64_t* concurrency = fs.Int64("concurrency", 16, "requests in flight (one connection each)");
  int64_t* seconds = fs.Int64("seconds", 10, "measured duration");
  bool* http1 = fs.Bool("http1", false, "HTTP/1.1 with keep-alive over TLS instead of HTTP/2");
  bool* both = fs.Bool("both", false, "every scenario over HTTP/2, then over HTTP/1.1");
  std::string* store = fs.String("store", "sqlite", "store backend: sqlite or json");
  std::string* server_stderr =
      fs.String("server-stderr", "", "file that receives the server's standard error at the end");
  if (auto st = fs.Parse(std::vector<std::string>(argv + 1, argv + argc)); !st.ok()) {
    std::fprintf(stderr, "error: %s\n", st.error().message().c_str());
    return 2;
  }
  char tmpl[] = "/tmp/corvanlink-api-load-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  if (*store != "sqlite" && *store != "json") {
    std::fprintf(stderr, "error: -store must be sqlite or json\n");
    return 2;
  }
  const std::string store_path = dir + (*store == "json" ? "/store.json" : "/store.db");
  std::vector<std::string> env = {"CORVANLINK_STORE_BACKEND=" + *store,
                                  "CORVANLINK_STORE_PATH=" + store_path};

  // Networks: written straight into the store with join key pairs made here. The server keeps
  // only a network's join selector and public key, so a made key pair is as good as one derived
  // from a secret, and skips a deliberately slow derivation per network.
  const int64_t network_count = (*devices + *network_size - 1) / *network_size;
  std::vector<Network> networks(static_cast<size_t>(network_count));
  std::fprintf(stderr, "creating %lld networks...\n", static_cast<long long>(network_count));
  // Endpoints stay fresh for 90 seconds, so a device's tag moves every 30 seconds only.
  if (Status st = createNetworks(*store, store_path, networks, 90); !st.ok()) {
    std::fprintf(stderr, "create networks: %s\n", st.error().message().c_str());
    return 1;
  }

  // The server, its limits raised so that the load is measured rather than refused.
  std::vector<std::string> server_env = env;
  for (const char* e :
       {"CORVANLINK_API_INGRESS_RATE_LIMIT_MAX=1000000",
        "CORVANLINK_API_DEVICE_RATE_LIMIT_MAX=1000000",
        "CORVANLINK_API_AUTH_RATE_LIMIT_MAX=1000000", "CORVANLINK_API_MAX_IN_FLIGHT_REQUESTS=4096",
        "CORVANLINK_API_MAX_CONNECTIONS=4096", "CORVANLINK_SESSION_TTL=1h"}) {
    server_env.emplace_back(e);
  }
  std::string base;
  auto server = startServer(*server_bin, server_env, base);
  if (!server) {
    return 1;
  }
  const bool h2 = !*http1;

  // Devices: joined and with a session, each network's members reporting one endpoint; the
  // fleet is set up by as many threads as the measured phase uses.
  std::fprintf(stderr, "joining %lld devices...\n", static_cast<long long>(*devices));
  std::vector<std::unique_ptr<apiclient::Device>> fleet(static_cast<size_t>(*devices));
  std::vector<size_t> network_of(fleet.size());
  const auto setup_start = Clock::now();
  std::atomic<bool> setup_failed{false};
  runWorkers(*concurrency, fleet.size(), base, h2, [&](apiclient::Connection& conn, size_t i) {
    if (setup_failed) {
      return;
    }
    size_t n = i / static_cast<size_t>(*network_size);
    auto d = std::make_unique<apiclient::Device>(conn);
    auto joined = d->Join(networks[n].join, networks[n].name, "device" + std::to_string(i));
    if (!joined.ok() || joined->status != 201 || !d->OpenSession().ok() || d->token().empty()) {
      std::fprintf(stderr, "join or session failed for device %zu\n", i);
      setup_failed = true;
      return;
    }
    std::string ep = "{\"endpoints\":[{\"addr\":\"10.1." + std::to_string(i / 250) + "." +
                     std::to_string(i % 250 + 1) + ":5000\"}]}";
    (void)d->Call("PUT", "/v1/endpoints", ep);
    fleet[i] = std::move(d);
    network_of[i] = n;
  });
  if (setup_failed) {
    return 1;
  }
  const double setup_seconds = std::chrono::duration<double>(Clock::now() - setup_start).count();
  const long rss_sessions = e2e::ResidentKiB(server->pid());

  std::printf(
      "store=%s devices=%lld networks=%lld concurrency=%lld server_rss_kib_after_setup=%ld "
      "setup_seconds=%.1f\n",
      store->c_str(), static_cast<long long>(*devices), static_cast<long long>(network_count),
      static_cast<long long>(*concurrency), rss_sessions, setup_seconds);
  const verifyYardstick yardstick;
  std::printf("ed25519_verify_us=%.1f\n", yardstick.Idle() / 1000);
  std::fflush(stdout);

  auto peersBody = [&](size_t i) {
    return "{\"networkId\":\"" + networks[network_of[i]].id + "\"}";
  };
  // The measured phases drive the first `active` devices; the rest stay idle in the store and in
  // the session table.
  const size_t measured =
      *active > 0 ? std::min(fleet.size(), static_cast<size_t>(*active)) : fleet.size();
  std::atomic<int64_t> next_join{0};
  std::vector<bool> protocols = {h2};
  if (*both) {
    protocols = {true, false};
  }
  // Nonces the server remembers so far: each device's join, session (the request's and the
  // body's) and endpoint report.
  int64_t nonces_used = 4 * *devices;
  const std::vector<std::string_view> scenarios = strings::Split(*scenario_list, ',');
  auto phases_left = static_cast<int64_t>(scenarios.size() * protocols.size());
  // Scenario by scenario, each over every protocol: a session phase replaces the sessions that
  // the polls use, so it comes after them.
  for (std::string_view name : scenarios) {
    const std::string scenario(name);
    for (bool proto_h2 : protocols) {
      measurePhase phase{.scenario = scenario, .base = base, .h2 = proto_h2};
      // Each index of tags belongs to one worker's slice, in the warm-up and the measured phase.
      std::vector<std::string> tags(fleet.size());
      if (scenario == "peers304") {
        // The cached poll needs every device's current tag first: one poll each.
        runWorkers(*concurrency, measured, base, proto_h2,
                   [&](apiclient::Connection& conn, size_t i) {
                     apiclient::Device d(conn, fleet[i]->key());
                     d.set_token(fleet[i]->token());
                     auto res = d.Call("POST", "/v1/networks/peers", peersBody(i));
                     if (res.ok() && res->status == 200) {
                       tags[i] = res->Header("etag");
                     }
                   });
      }
      if (scenario == "peers304") {
        nonces_used += static_cast<int64_t>(measured);  // the warm-up's polls
      }
      const int64_t nonces_per_request = scenario == "session" ? 2 : 1;
      const int64_t share = std::max<int64_t>(0, kReplayBudget - nonces_used) / phases_left--;
      PhaseResult r = measure(
          *concurrency, measured, *seconds, share / nonces_per_request, server->pid(), phase,
          yardstick, [&](apiclient::Connection& conn, size_t i) {
            if (scenario == "join") {
              size_t n = static_cast<size_t>(next_join++) % networks.size();
              apiclient::Device d(conn);
              // New devices spread over the networks (each takes up to 255
              // members).
              return d.Join(networks[n].join, networks[n].name, "joiner");
            }
            apiclient::Device d(conn, fleet[i]->key());
            d.set_token(fleet[i]->token());
            if (scenario == "session") {
              return d.OpenSession();
            }
            apiclient::HeaderList h;
            if (scenario == "peers304" && !tags[i].empty()) {
              h.emplace_back("If-None-Match", tags[i]);
            }
            Result<apiclient::Response> res = d.Call("POST", "/v1/networks/peers", peersBody(i), h);
            if (res.ok() && res->status == 200) {
              tags[i] = res->Header("etag");
            }
            return res;
          });
      nonces_used += static_cast<int64_t>(r.latencies.size()) * nonces_per_request;
      r.Print(phase, yardstick.Idle());
    }
  }
  const std::optional<int> exit_status = stopServer(*server, dir, *server_stderr);
  std::printf("server_exit=%d\n", exit_status.value_or(-1000));
  return 0;
}

}  // namespace
}  // namespace corvanlink::bench

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "fleet") {
    return corvanlink::bench::runFleet(std::vector<std::string>(argv + 2, argv + argc));
  }
  return corvanlink::bench::run(argc, argv);
}
