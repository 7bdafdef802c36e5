/*
 * Runs a control-plane server for end-to-end tests. It keeps a store directory, either the
 * caller's or one made with mkdtemp that the destructor removes, runs the admin subcommand against
 * that store, and runs the server process on a probed loopback port. StoreEnv gives both the admin
 * commands and the server the same store settings. Start records the process, address and base URL
 * only once the server's log shows it listening. Stop and Kill both wait for the process, collect
 * its output and drop it, and the destructor kills any server still held.
 */
#include "tests/server_process/control_plane.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/http/http_testing.h"

namespace corvanlink::e2e {

ControlPlane::ControlPlane(std::string backend, std::string dir)
    : backend_(std::move(backend)), dir_(std::move(dir)) {
  if (dir_.empty()) {
    // mkdtemp fills in the X's in place. If it fails, dir_ stays empty and own_dir_ stays false,
    // so nothing is removed later.
    char tmpl[] = "/tmp/corvanlink-e2e-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) {
      dir_ = tmpl;
      own_dir_ = true;
    }
  }
}

ControlPlane::~ControlPlane() {
  if (server_) {
    Kill();
  }
  if (own_dir_) {
    std::error_code ec;
    // This overload reports failures through ec instead of throwing, so a failed removal does not
    // throw from the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string ControlPlane::store_path() const {
  // Any backend other than json gets store.db.
  return dir_ + (backend_ == "json" ? "/store.json" : "/store.db");
}

std::vector<std::string> ControlPlane::StoreEnv() const {
  return {"CORVANLINK_STORE_BACKEND=" + backend_, "CORVANLINK_STORE_PATH=" + store_path()};
}

CommandResult ControlPlane::Admin(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {CORVANLINK_SERVER_BIN, "admin"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, Millis(60000), StoreEnv());
}

std::string ControlPlane::CreateNetwork(const std::string& name, const std::string& secret) const {
  std::string file = dir_ + "/" + name + ".secret";
  // The secret is passed to the admin command as a file path, and the file is removed after the
  // run whether the command succeeded or not.
  std::ofstream(file) << secret << "\n";
  ::chmod(file.c_str(), 0600);
  CommandResult r = Admin({"networks", "create", "-name", name, "-join-secret-file", file});
  std::filesystem::remove(file);
  return r.status == 0 ? "" : "admin networks create: " + r.out + r.err;
}

std::string ControlPlane::Start(bool tls, const std::vector<std::string>& extra) {
  std::vector<std::string> env = StoreEnv();
  if (tls) {
    env.push_back("CORVANLINK_SERVER_TLS_CERT=" + http::testing::SharedTestCert().cert_file);
    env.push_back("CORVANLINK_SERVER_TLS_KEY=" + http::testing::SharedTestCert().key_file);
  } else {
    env.push_back("CORVANLINK_SERVER_ALLOW_INSECURE=1");
  }
  env.insert(env.end(), extra.begin(), extra.end());
  std::string why;
  // The free port may be taken again before the server binds it: then try another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string addr = "127.0.0.1:" + std::to_string(FreePort());
    std::vector<std::string> with_addr = env;
    with_addr.push_back("CORVANLINK_API_BIND_ADDR=" + addr);
    auto p = ChildProcess::Start({CORVANLINK_SERVER_BIN}, with_addr);
    if (!p) {
      return "cannot start " CORVANLINK_SERVER_BIN;
    }
    auto line = p->WaitForLine("control plane listen", Millis(30000));
    // An attempt counts as started only if the line it returned holds the full listening message.
    if (line && line->find("control plane listening") != std::string::npos) {
      server_ = std::move(p);
      addr_ = addr;
      base_ = (tls ? "https://" : "http://") + addr;
      return "";
    }
    // A failed attempt is killed, and its output is kept as the reason reported if all three
    // attempts fail.
    p->Signal(SIGKILL);
    p->Wait(Millis(10000));
    p->JoinOutput();
    why = p->Stdout() + p->Stderr();
  }
  return "server did not start: " + why;
}

std::optional<int> ControlPlane::Stop(Millis timeout) {
  if (!server_) {
    return std::nullopt;
  }
  server_->Signal(SIGTERM);
  std::optional<int> st = server_->Wait(timeout);
  // On a time-out, Kill ends the process by force, and nullopt tells the caller it did not exit on
  // SIGTERM.
  if (!st) {
    Kill();
    return st;
  }
  server_->JoinOutput();
  server_.reset();
  return st;
}

void ControlPlane::Kill() {
  if (!server_) {
    return;
  }
  server_->Signal(SIGKILL);
  server_->Wait(Millis(10000));
  server_->JoinOutput();
  server_.reset();
}

}  // namespace corvanlink::e2e
