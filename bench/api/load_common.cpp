/*
 * Holds the helpers that the load generator's modes share. createNetworks fills a fresh store with
 * networks, each with its own join key pair, and closes it. startServer then launches the server
 * binary over HTTPS on loopback, and its base URL feeds runWorkers, which spreads device work over
 * threads that each hold one connection. stopServer ends the run and clears the store directory,
 * and cpuSeconds reads the server's CPU time from /proc.
 */
#include "bench/api/load_common.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/crypto.h"
#include "platform/http/http_testing.h"
#include "server/cmd/corvanlink-server/open_store.h"
#include "server/internal/control/model.h"
#include "server/internal/control/network_policy.h"

namespace corvanlink::bench {

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name in parentheses may itself hold spaces or ')', so parsing starts after the
  // last ')', and +2 skips ") " to land on field 3, the state.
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
  // Ticks become seconds: for example, 250 user ticks plus 50 system ticks at 100 ticks per second
  // give 3.0.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Status createNetworks(std::string_view backend, const std::string& path,
                      std::vector<Network>& networks, int64_t endpoint_ttl_seconds) {
  auto opened = server::openStore(backend, path);
  if (!opened.ok()) {
    return opened.error();
  }
  control::Store* store = opened->store.get();
  Context ctx;
  for (size_t i = 0; i < networks.size(); ++i) {
    Network& net = networks[i];
    // Names run load0, load1 and so on, in vector order.
    net.name = "load" + std::to_string(i);
    auto key = crypto::Ed25519PrivateKey::Generate();
    if (!key.ok()) {
      return key.error();
    }
    net.join.PublicKey = key->PublicKey();
    net.join.PrivateKey = std::move(*key);
    auto selector = requestproof::JoinSelector(net.name, net.join.PublicKey);
    if (!selector.ok()) {
      return selector.error();
    }
    net.join.Selector = *selector;
    control::Network n;
    n.ID = *control::NewNetworkID();
    n.Name = net.name;
    n.JoinProofSelector = net.join.Selector;
    n.JoinProofPublicKey.assign(net.join.PublicKey.begin(), net.join.PublicKey.end());
    n.EndpointTTLSeconds = endpoint_ttl_seconds;
    // Both stamps come from one reading of the clock, so a new network has CreatedAt equal to
    // UpdatedAt.
    n.CreatedAt = n.UpdatedAt = Time::Now().Truncate(Duration::Microseconds(1));
    auto created = store->CreateNetwork(ctx, n);
    if (!created.ok()) {
      return created.error();
    }
    // The id is read from the store's returned record, so callers see whatever the store kept.
    net.id = created->ID;
  }
  // The close result is returned, so a failure when closing the store fails the whole call.
  return opened->close();
}

std::unique_ptr<e2e::ChildProcess> startServer(const std::string& binary,
                                               std::vector<std::string> env, std::string& base) {
  // The port is only picked here; the server binds it later from the environment.
  const std::string addr = "127.0.0.1:" + std::to_string(e2e::FreePort());
  env.push_back("CORVANLINK_API_BIND_ADDR=" + addr);
  // A sanitizer build of the server takes its settings from here.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name); v != nullptr) {
      env.push_back(std::string(name) + "=" + v);
    }
  }
  env.push_back("CORVANLINK_SERVER_TLS_CERT=" + http::testing::SharedTestCert().cert_file);
  env.push_back("CORVANLINK_SERVER_TLS_KEY=" + http::testing::SharedTestCert().key_file);
  auto server = e2e::ChildProcess::Start({binary}, env);
  // A start failure and a missing ready line within 15 s are both reported and give nullptr.
  if (!server || !server->WaitForLine("control plane listening", e2e::Millis(15000))) {
    std::fprintf(stderr, "server did not start: %s\n", server ? server->Stdout().c_str() : "");
    return nullptr;
  }
  base = "https://" + addr;
  return server;
}

// Runs fn(connection, device index) over devices [0, count), split across `workers` threads that
// each hold one connection; device i belongs to thread i % workers.
void runWorkers(int64_t workers, size_t count, const std::string& base, bool h2,
                const std::function<void(apiclient::Connection&, size_t)>& fn) {
  std::vector<std::thread> threads;
  for (int64_t w = 0; w < workers; ++w) {
    // Capturing by reference is sound only because every thread is joined before the function
    // returns. With 3 workers and 7 devices, thread 0 serves 0, 3, 6; thread 1 serves 1, 4; thread
    // 2 serves 2, 5.
    threads.emplace_back([&, w] {
      apiclient::Connection conn(base, h2);
      for (size_t i = static_cast<size_t>(w); i < count; i += static_cast<size_t>(workers)) {
        fn(conn, i);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
}

std::optional<int> stopServer(e2e::ChildProcess& server, const std::string& dir,
                              const std::string& stderr_file) {
  server.Signal(SIGTERM);
  const std::optional<int> exit_status = server.Wait(e2e::Millis(60000));
  // Output is collected only after the wait, so Stderr below holds everything the server wrote.
  server.JoinOutput();
  // The store directory is removed only after the server has been waited on.
  std::filesystem::remove_all(dir);
  if (!stderr_file.empty()) {
    std::ofstream(stderr_file) << server.Stderr();
  }
  return exit_status;
}

}  // namespace corvanlink::bench
