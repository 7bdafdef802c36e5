// Load generator for the control-plane API: starts corvanlink-server on loopback (SQLite store,
// rate limits raised), creates networks with the admin command line, joins devices through the
// API and opens their sessions, then keeps a number of requests in flight, each signed afresh
// like a real device. Prints requests per second, latency percentiles, the server's CPU time per
// request and, measured in the same run, the cost of one Ed25519 verification.
//
//   corvanlink-api-load -server build/release/bin/corvanlink-server -scenario peers304
//       [-devices 400] [-network-size 20] [-concurrency 16] [-seconds 10] [-http1]
//       [-store sqlite|json] [-server-stderr FILE]

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/proof.h"
#include "platform/crypto.h"
#include "platform/flags.h"
#include "platform/http/http_testing.h"
#include "tests/apiclient/apiclient.h"
#include "tests/server_process/process.h"

namespace corvanlink::bench {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSecretPrefix = "load generator join secret number ";

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) {
      utime = std::stoul(f);
    } else if (i == 15) {
      stime = std::stoul(f);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Nanoseconds per libsodium Ed25519 verification of a proof-sized message.
double verifyNanos() {
  crypto::Ed25519PrivateKey key = *crypto::Ed25519PrivateKey::Generate();
  std::string msg(200, 'm');
  auto sig = key.Sign(crypto::AsBytes(msg));
  auto pub = key.PublicKey();
  int n = 0;
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::milliseconds(700)) {
    for (int i = 0; i < 100; ++i) {
      if (!crypto::Ed25519Verify(pub, crypto::AsBytes(msg), sig)) {
        std::abort();
      }
    }
    n += 100;
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

struct Network {
  std::string name;
  std::string id;
  requestproof::JoinKeyPair join;
};

int run(int argc, char** argv) {
  flags::FlagSet fs("corvanlink-api-load");
  std::string* server_bin =
      fs.String("server", "build/release/bin/corvanlink-server", "server binary");
  std::string* scenario = fs.String("scenario", "peers304", "peers304, peers200, session or join");
  int64_t* devices = fs.Int64("devices", 400, "devices to join before measuring");
  int64_t* network_size = fs.Int64("network-size", 20, "members per network");
  int64_t* concurrency = fs.Int64("concurrency", 16, "requests in flight (one connection each)");
  int64_t* seconds = fs.Int64("seconds", 10, "measured duration");
  bool* http1 = fs.Bool("http1", false, "HTTP/1.1 with keep-alive over TLS instead of HTTP/2");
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
  std::vector<std::string> env = {
      "CORVANLINK_STORE_BACKEND=" + *store,
      "CORVANLINK_STORE_PATH=" + dir + (*store == "json" ? "/store.json" : "/store.db")};

  // Networks: created through the admin command line, one join secret each.
  const int64_t network_count = (*devices + *network_size - 1) / *network_size;
  std::vector<Network> networks(static_cast<size_t>(network_count));
  std::fprintf(stderr, "creating %lld networks...\n", static_cast<long long>(network_count));
  for (size_t i = 0; i < networks.size(); ++i) {
    networks[i].name = "load" + std::to_string(i);
    std::string secret = std::string(kSecretPrefix) + std::to_string(i);
    std::string file = dir + "/" + networks[i].name + ".secret";
    std::ofstream(file) << secret << "\n";
    ::chmod(file.c_str(), 0600);
    e2e::CommandResult r = e2e::RunCommand({*server_bin, "admin", "networks", "create", "-name",
                                            networks[i].name, "-join-secret-file", file},
                                           e2e::Millis(60000), env);
    if (r.status != 0) {
      std::fprintf(stderr, "admin: %s%s\n", r.out.c_str(), r.err.c_str());
      return 1;
    }
    networks[i].join = *client::DeriveJoinKeyPair(networks[i].name, secret);
  }

  // The server, its limits raised so that the load is measured rather than refused.
  const std::string addr = "127.0.0.1:" + std::to_string(e2e::FreePort());
  std::vector<std::string> server_env = env;
  for (const char* e :
       {"CORVANLINK_API_INGRESS_RATE_LIMIT_MAX=1000000",
        "CORVANLINK_API_DEVICE_RATE_LIMIT_MAX=1000000",
        "CORVANLINK_API_AUTH_RATE_LIMIT_MAX=1000000", "CORVANLINK_API_MAX_IN_FLIGHT_REQUESTS=4096",
        "CORVANLINK_API_MAX_CONNECTIONS=4096", "CORVANLINK_SESSION_TTL=1h"}) {
    server_env.emplace_back(e);
  }
  server_env.push_back("CORVANLINK_API_BIND_ADDR=" + addr);
  // A sanitizer build of the server takes its settings from here.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name); v != nullptr) {
      server_env.push_back(std::string(name) + "=" + v);
    }
  }
  server_env.push_back("CORVANLINK_SERVER_TLS_CERT=" + http::testing::SharedTestCert().cert_file);
  server_env.push_back("CORVANLINK_SERVER_TLS_KEY=" + http::testing::SharedTestCert().key_file);
  auto server = e2e::ChildProcess::Start({*server_bin}, server_env);
  if (!server || !server->WaitForLine("control plane listening", e2e::Millis(15000))) {
    std::fprintf(stderr, "server did not start: %s\n", server ? server->Stdout().c_str() : "");
    return 1;
  }
  const std::string base = "https://" + addr;
  const bool h2 = !*http1;

  // Devices: joined and with a session, each network's members reporting one endpoint.
  std::fprintf(stderr, "joining %lld devices...\n", static_cast<long long>(*devices));
  apiclient::Connection setup(base, h2);
  std::vector<std::unique_ptr<apiclient::Device>> fleet;
  std::vector<size_t> network_of;
  for (int64_t i = 0; i < *devices; ++i) {
    size_t n = static_cast<size_t>(i / *network_size);
    auto d = std::make_unique<apiclient::Device>(setup);
    auto joined = d->Join(networks[n].join, networks[n].name, "device" + std::to_string(i));
    if (!joined.ok() || joined->status != 201 || !d->OpenSession().ok() || d->token().empty()) {
      std::fprintf(stderr, "join or session failed for device %lld\n", static_cast<long long>(i));
      return 1;
    }
    networks[n].id = std::string(json::parse(joined->body).at("network").at("id").as_string());
    std::string ep = "{\"endpoints\":[{\"addr\":\"10.1." + std::to_string(i / 250) + "." +
                     std::to_string(i % 250 + 1) + ":5000\"}]}";
    (void)d->Call("PUT", "/v1/endpoints", ep);
    fleet.push_back(std::move(d));
    network_of.push_back(n);
  }
  const long rss_sessions = e2e::ResidentKiB(server->pid());

  // The measured phase.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> next_join{0};
  std::mutex mu;
  std::vector<double> latencies;
  int64_t errors = 0;
  std::string first_error;
  std::map<int, int64_t> statuses;
  const double cpu_before = cpuSeconds(server->pid());
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int64_t w = 0; w < *concurrency; ++w) {
    workers.emplace_back([&, w] {
      apiclient::Connection conn(base, h2);
      std::vector<double> mine;
      std::map<int, int64_t> codes;
      int64_t errs = 0;
      std::string err_text;
      // Each worker drives its own slice of the fleet, keeping each device's tag.
      std::vector<size_t> slice;
      for (size_t i = static_cast<size_t>(w); i < fleet.size();
           i += static_cast<size_t>(*concurrency)) {
        slice.push_back(i);
      }
      std::map<size_t, std::string> tags;
      size_t k = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        Result<apiclient::Response> res = NewError("no request");
        if (*scenario == "join") {
          int64_t j = next_join++;
          size_t n = static_cast<size_t>(j) % networks.size();
          apiclient::Device d(conn);
          // New devices spread over the networks (each takes up to 255 members).
          res = d.Join(networks[n].join, networks[n].name, "joiner");
        } else {
          size_t i = slice[k++ % slice.size()];
          apiclient::Device d(conn, fleet[i]->key());
          d.set_token(fleet[i]->token());
          if (*scenario == "session") {
            res = d.OpenSession();
          } else {
            std::string body = "{\"networkId\":\"" + networks[network_of[i]].id + "\"}";
            apiclient::HeaderList h;
            if (*scenario == "peers304" && tags.contains(i)) {
              h.emplace_back("If-None-Match", tags[i]);
            }
            res = d.Call("POST", "/v1/networks/peers", body, h);
            if (res.ok() && res->status == 200) {
              tags[i] = res->Header("etag");
            }
          }
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!res.ok()) {
          if (errs++ == 0) {
            err_text = res.error().message();
          }
        } else {
          ++codes[res->status];
        }
      }
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
      errors += errs;
      if (first_error.empty()) {
        first_error = err_text;
      }
      for (auto [c, n] : codes) {
        statuses[c] += n;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(*seconds));
  stop = true;
  for (auto& t : workers) {
    t.join();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds(server->pid()) - cpu_before;
  server->Signal(SIGTERM);
  const std::optional<int> exit_status = server->Wait(e2e::Millis(60000));
  server->JoinOutput();
  std::filesystem::remove_all(dir);
  if (!server_stderr->empty()) {
    std::ofstream(*server_stderr) << server->Stderr();
  }

  std::sort(latencies.begin(), latencies.end());
  const double n = static_cast<double>(latencies.size());
  auto pct = [&](double p) {
    return latencies.empty() ? 0 : latencies[static_cast<size_t>(p * (n - 1))];
  };
  const double verify_ns = verifyNanos();
  const double cpu_per_req_ns = n > 0 ? cpu / n * 1e9 : 0;
  std::printf("scenario=%s protocol=%s store=%s devices=%lld concurrency=%lld\n", scenario->c_str(),
              h2 ? "h2" : "http/1.1", store->c_str(), static_cast<long long>(*devices),
              static_cast<long long>(*concurrency));
  std::printf("server_exit=%d\n", exit_status.value_or(-1000));
  std::printf("requests=%.0f errors=%lld rps=%.0f p50_us=%.0f p99_us=%.0f\n", n,
              static_cast<long long>(errors), n / elapsed, pct(0.5), pct(0.99));
  if (!first_error.empty()) {
    std::printf("first error: %s\n", first_error.c_str());
  }
  for (auto [c, k] : statuses) {
    std::printf("status %d: %lld\n", c, static_cast<long long>(k));
  }
  std::printf("server_cpu_us_per_request=%.1f ed25519_verify_us=%.1f ratio=%.2f\n",
              cpu_per_req_ns / 1000, verify_ns / 1000, cpu_per_req_ns / verify_ns);
  std::printf("server_rss_kib_after_setup=%ld sessions=%lld\n", rss_sessions,
              static_cast<long long>(*devices));
  return 0;
}

}  // namespace
}  // namespace corvanlink::bench

int main(int argc, char** argv) { return corvanlink::bench::run(argc, argv); }
