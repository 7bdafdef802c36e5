#pragma once

// A control-plane server under test: a directory of its own holding the store, the admin command
// line run on that store, and the server process on a loopback port, started and stopped (or
// killed) as often as a test needs.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/server_process/process.h"

namespace corvanlink::e2e {

class ControlPlane {
 public:
  // backend: "json" or "sqlite". The store goes into dir when given (which then stays), else
  // into a fresh directory under /tmp that the destructor removes.
  explicit ControlPlane(std::string backend, std::string dir = "");
  // Kills a server still running.
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  const std::string& backend() const { return backend_; }
  const std::string& dir() const { return dir_; }
  std::string store_path() const;
  std::vector<std::string> StoreEnv() const;

  // "corvanlink-server admin args..." on the store.
  CommandResult Admin(const std::vector<std::string>& args) const;
  // Creates a network whose join secret is secret; the admin output on failure, else empty.
  std::string CreateNetwork(const std::string& name, const std::string& secret) const;

  // Starts the server on a free loopback port: HTTPS with the shared test certificate when tls,
  // else plain HTTP in insecure mode; extra holds more KEY=VALUE settings. Waits until it
  // listens; on failure returns what it printed, else empty.
  std::string Start(bool tls, const std::vector<std::string>& extra = {});
  // SIGTERM, then the exit status (nullopt when it did not end within timeout).
  std::optional<int> Stop(Millis timeout = Millis(15000));
  // SIGKILL, at once.
  void Kill();

  ChildProcess& server() { return *server_; }
  bool running() const { return server_ != nullptr; }
  // "127.0.0.1:port" and "http://..." or "https://..." of the running server.
  const std::string& addr() const { return addr_; }
  const std::string& base() const { return base_; }

 private:
  std::string backend_;
  std::string dir_;
  bool own_dir_ = false;
  std::string addr_;
  std::string base_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace corvanlink::e2e
