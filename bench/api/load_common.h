#pragma once

// What the API load generator's modes share: the server they start on loopback, the networks
// they create in its store, and the server's CPU time.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/proof.h"
#include "platform/result.h"
#include "tests/apiclient/apiclient.h"
#include "tests/server_process/process.h"

namespace corvanlink::bench {

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid);

struct Network {
  std::string name;
  std::string id;
  requestproof::JoinKeyPair join;
};

// Creates the networks in a new store, each with a fresh join key pair and the given endpoint
// freshness.
Status createNetworks(std::string_view backend, const std::string& path,
                      std::vector<Network>& networks, int64_t endpoint_ttl_seconds);

// Starts the server binary on a free loopback port with env (plus its address, the test TLS
// certificate and any sanitizer settings); on success base is its https URL.
std::unique_ptr<e2e::ChildProcess> startServer(const std::string& binary,
                                               std::vector<std::string> env, std::string& base);

// Stops the server with SIGTERM and waits for it, removes its store directory dir, and writes
// its standard error to stderr_file when one is named; returns its exit status.
std::optional<int> stopServer(e2e::ChildProcess& server, const std::string& dir,
                              const std::string& stderr_file);

// Runs fn(connection, device index) over devices [0, count), split across `workers` threads that
// each hold one connection; device i belongs to thread i % workers.
void runWorkers(int64_t workers, size_t count, const std::string& base, bool h2,
                const std::function<void(apiclient::Connection&, size_t)>& fn);

}  // namespace corvanlink::bench
