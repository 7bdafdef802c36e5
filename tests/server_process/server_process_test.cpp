// corvanlink-server as a process: start-up records and failures, TLS and protocols seen by real
// clients (curl, nghttp, h2load, openssl s_client), limits, signals and graceful shutdown.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "platform/crypto.h"
#include "platform/http/http_testing.h"
#include "platform/version/version.h"
#include "server/internal/edgekey/edgekey.h"
#include "server/internal/membershipkey/membershipkey.h"
#include "server/internal/secretfile/secretfile.h"
#include "tests/server_process/process.h"

namespace corvanlink::e2e {
namespace {

namespace json = boost::json;
using http::testing::DialOptions;
using http::testing::MakeTestCert;
using http::testing::SharedTestCert;
using http::testing::TestCert;
using http::testing::TestConn;

// Ten seconds for a start-up or reload record to appear.
constexpr Millis kStartTimeout{10000};

// Each stdout line must be a single JSON object; any other line makes json::parse or as_object
// throw, and the test fails.
json::object Parse(const std::string& line) { return json::parse(line).as_object(); }

// A field as text: strings as they are, other values in their JSON form.
std::string At(const json::object& o, std::string_view key) {
  // o.at throws when the key is absent. For example, {"tls":true} gives true,
  // {"max_connections":64} gives 64, and {"level":"INFO"} gives INFO without its quotes.
  const json::value& v = o.at(key);
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

// The keys come back in the record's own order, so comparing them with a vector checks both which
// fields are present and their order.
std::vector<std::string> Keys(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) {
    keys.emplace_back(kv.key());
  }
  return keys;
}

// The messages of the records written so far, in order.
std::vector<std::string> Messages(const ChildProcess& p) {
  // Only complete lines are read, so a record still being written is not seen; every line must
  // carry a string msg.
  std::vector<std::string> out;
  for (const std::string& line : p.StdoutLines()) {
    out.emplace_back(Parse(line).at("msg").as_string());
  }
  return out;
}

// The two key records of a start that made its key files ("created") or found them ("loaded"),
// then the given messages.
std::vector<std::string> AfterKeys(const std::string& origin, std::vector<std::string> rest) {
  // AfterKeys("loaded", {"x"}) gives membership ticket key loaded, edge ticket key loaded, x, with
  // the membership key record first.
  std::vector<std::string> out = {"membership ticket key " + origin, "edge ticket key " + origin};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<std::string> AfterKeysCreated(std::vector<std::string> rest) {
  return AfterKeys("created", std::move(rest));
}

// Every test gets its own temporary directory for the store and key files, so key files that one
// test creates are never loaded by another.
class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/corvanlink-server-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing if the directory is already partly gone.
    std::filesystem::remove_all(dir_, ec);
  }

  // Every server gets its store in dir_. tls chooses between the shared test certificate pair and
  // plain HTTP in insecure mode, and the extra entries go last.
  std::vector<std::string> Env(bool tls, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"CORVANLINK_STORE_PATH=" + dir_ + "/store.db"};
    if (tls) {
      env.push_back("CORVANLINK_SERVER_TLS_CERT=" + SharedTestCert().cert_file);
      env.push_back("CORVANLINK_SERVER_TLS_KEY=" + SharedTestCert().key_file);
    } else {
      env.push_back("CORVANLINK_SERVER_ALLOW_INSECURE=1");
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Starts the server on a free port and waits for its listening record.
  std::unique_ptr<ChildProcess> StartServer(const std::vector<std::string>& env) {
    // Up to three attempts are made, each on a new port, because FreePort only reports a port that
    // was free when it was released. The child of an abandoned attempt is killed and reaped by its
    // destructor when p goes out of scope. A missing record within kStartTimeout fails the test at
    // once.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      addr_ = "127.0.0.1:" + std::to_string(port_);
      std::vector<std::string> with_addr = env;
      with_addr.push_back("CORVANLINK_API_BIND_ADDR=" + addr_);
      auto p = ChildProcess::Start({CORVANLINK_SERVER_BIN}, with_addr);
      if (!p) {
        break;
      }
      // Either record: listening, or the listener failed (someone took the port meanwhile).
      auto first = p->WaitForLine("control plane listen", kStartTimeout);
      if (!first) {
        ADD_FAILURE() << "no listening record: " << p->Stdout() << p->Stderr();
        return nullptr;
      }
      if (first->find("control plane listening") != std::string::npos) {
        return p;
      }
    }
    ADD_FAILURE() << "server did not start";
    return nullptr;
  }

  CommandResult Curl(std::vector<std::string> args) {
    // -o /dev/null drops the body, -D - writes the response headers to stdout, and -w appends a
    // status such as "2 404" or "1.1 404" after them, which the tests search for. --max-time 10
    // ends curl before RunCommand's 15 s limit would kill it.
    std::vector<std::string> argv = {
        "curl",      "-sS", "--max-time", "10", "-o",
        "/dev/null", "-D",  "-",          "-w", "%{http_version} %{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, Millis(15000));
  }

  std::string dir_;
  int port_ = 0;
  std::string addr_;
};

TEST_F(ServerProcessTest, ServesTlsOnlyVersion13WithBothProtocols) {
  auto server = StartServer(Env(
      true, {"CORVANLINK_API_MAX_CONNECTIONS=64", "CORVANLINK_API_MAX_IN_FLIGHT_REQUESTS=32",
             "CORVANLINK_API_HTTP2_MAX_CONCURRENT_STREAMS=8", "CORVANLINK_MAX_HEADER_BYTES=4096"}));
  ASSERT_TRUE(server);
  // A zero wait is enough, because StartServer has already seen this line.
  json::object listening = Parse(*server->WaitForLine("control plane listening", Millis(0)));
  EXPECT_EQ(Keys(listening),
            (std::vector<std::string>{"time", "level", "msg", "addr", "tls", "max_connections",
                                      "max_in_flight_requests", "http2_max_streams",
                                      "store_backend", "version", "commit"}));
  EXPECT_EQ(At(listening, "level"), "INFO");
  EXPECT_EQ(At(listening, "addr"), addr_);
  EXPECT_EQ(At(listening, "tls"), "true");
  EXPECT_EQ(At(listening, "max_connections"), "64");
  EXPECT_EQ(At(listening, "max_in_flight_requests"), "32");
  EXPECT_EQ(At(listening, "http2_max_streams"), "8");
  EXPECT_EQ(At(listening, "store_backend"), "sqlite");
  EXPECT_EQ(At(listening, "version"), std::string(version::kVersion));
  EXPECT_EQ(At(listening, "commit"), std::string(version::kCommit));

  // Every request in this test is expected to get a 404; only the protocol, the headers and the
  // limits are checked.
  std::string url = "https://" + addr_ + "/v1/me";
  // HTTP/2 by ALPN; the refusal carries its headers but no Connection field.
  CommandResult h2 = Curl({"-k", "--http2", url});
  EXPECT_EQ(h2.status, 0) << h2.err;
  EXPECT_NE(h2.out.find("2 404"), std::string::npos) << h2.out;
  EXPECT_NE(h2.out.find("cache-control: no-store"), std::string::npos) << h2.out;
  EXPECT_NE(h2.out.find("x-content-type-options: nosniff"), std::string::npos) << h2.out;
  // curl prints HTTP/2 header names in lower case, so this search finds any Connection field.
  EXPECT_EQ(h2.out.find("connection:"), std::string::npos) << h2.out;
  // HTTP/1.1: the same, closing the connection.
  CommandResult h1 = Curl({"-k", "--http1.1", url});
  EXPECT_NE(h1.out.find("1.1 404"), std::string::npos) << h1.out;
  EXPECT_NE(h1.out.find("Connection: close"), std::string::npos) << h1.out;
  // Oversized header blocks on both protocols.
  std::string big = "X-Big: " + std::string(6000, 'a');
  EXPECT_NE(Curl({"-k", "--http1.1", "-H", big, url}).out.find("1.1 431"), std::string::npos);
  EXPECT_NE(Curl({"-k", "--http2", "-H", big, url}).out.find("2 431"), std::string::npos);

  CommandResult nghttp = RunCommand({"nghttp", "-v", "-n", url}, Millis(15000));
  EXPECT_NE(nghttp.out.find("The negotiated protocol: h2"), std::string::npos) << nghttp.out;
  EXPECT_NE(nghttp.out.find(":status: 404"), std::string::npos) << nghttp.out;
  // niv=2 counts the entries in the server's SETTINGS frame; the next check finds the stream limit
  // of 8 among them.
  EXPECT_NE(nghttp.out.find("(niv=2)"), std::string::npos) << nghttp.out;
  EXPECT_NE(nghttp.out.find("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):8]"), std::string::npos);

  CommandResult load =
      RunCommand({"h2load", "-n", "200", "-c", "4", "-m", "8", url}, Millis(30000));
  EXPECT_NE(load.out.find("status codes: 0 2xx, 0 3xx, 200 4xx, 0 5xx"), std::string::npos)
      << load.out;

  // TLS 1.2 is refused; TLS 1.3 with h2 is taken.
  CommandResult old =
      RunCommand({"openssl", "s_client", "-connect", addr_, "-tls1_2", "-servername", "localhost"},
                 Millis(15000));
  // The TLS 1.2 handshake fails, so s_client exits non-zero and reports no cipher.
  EXPECT_NE(old.status, 0);
  EXPECT_NE(old.out.find("Cipher is (NONE)"), std::string::npos) << old.out;
  CommandResult cur = RunCommand({"openssl", "s_client", "-connect", addr_, "-tls1_3", "-alpn",
                                  "h2,http/1.1", "-servername", "localhost"},
                                 Millis(15000));
  EXPECT_NE(cur.out.find("ALPN protocol: h2"), std::string::npos) << cur.out;
  EXPECT_NE(cur.out.find("TLSv1.3"), std::string::npos) << cur.out;

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(Millis(10000)), 0);
  // Failed handshakes are debug records, below the log's level.
  EXPECT_EQ(Messages(*server), AfterKeysCreated({"control plane listening", "shutdown requested",
                                                 "shutdown complete"}));
  // The signal field carries the signal's name: SIGTERM is recorded as terminated.
  EXPECT_EQ(At(Parse(*server->WaitForLine("shutdown requested", Millis(0))), "signal"),
            "terminated");
}

TEST_F(ServerProcessTest, SighupReloadsTheCertificateForNewConnections) {
  namespace fs = std::filesystem;
  const TestCert first = MakeTestCert(dir_, "first");
  const TestCert second = MakeTestCert(dir_, "second");
  const TestCert live{dir_ + "/live-cert.pem", dir_ + "/live-key.pem"};
  // Overwrites the live pair in place and then sets the key's mode, so a reload reads new contents
  // from the paths the server was started with.
  auto install = [&](const TestCert& from, fs::perms key_perms) {
    fs::copy_file(from.cert_file, live.cert_file, fs::copy_options::overwrite_existing);
    fs::copy_file(from.key_file, live.key_file, fs::copy_options::overwrite_existing);
    fs::permissions(live.key_file, key_perms);
  };
  const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
  install(first, owner);
  auto server = StartServer({"CORVANLINK_STORE_PATH=" + dir_ + "/store.db",
                             "CORVANLINK_SERVER_TLS_CERT=" + live.cert_file,
                             "CORVANLINK_SERVER_TLS_KEY=" + live.key_file});
  ASSERT_TRUE(server);
  // Each call dials a new TLS connection, so it reports the certificate that new connections get;
  // a failed dial yields "no connection", which matches no name.
  auto name_now = [&] {
    auto conn = TestConn::Dial(addr_, DialOptions{true, {"http/1.1"}});
    return conn ? conn->peer_common_name() : "no connection";
  };
  // This connection is opened before any reload and kept for the round trip at the end.
  auto old = TestConn::Dial(addr_, DialOptions{true, {"http/1.1"}});
  ASSERT_TRUE(old);
  ASSERT_EQ(old->peer_common_name(), "first");
  const std::string request = "GET /v1/me HTTP/1.1\r\nHost: h\r\n\r\n";

  // A renewed pair whose key others may read is refused; the pair in use stays.
  install(second, owner | fs::perms::others_read);
  server->Signal(SIGHUP);
  auto failed = server->WaitForLine("tls reload failed", kStartTimeout);
  ASSERT_TRUE(failed) << server->Stdout();
  EXPECT_NE(failed->find("secret file permissions are too broad"), std::string::npos) << *failed;
  EXPECT_EQ(name_now(), "first");

  // Only the key's mode changes; the files already hold the second pair, so this reload is the one
  // that succeeds.
  fs::permissions(live.key_file, owner);
  server->Signal(SIGHUP);
  // The quotes limit the match to a JSON string that is exactly tls reloaded, such as the msg
  // value.
  ASSERT_TRUE(server->WaitForLine("\"tls reloaded\"", kStartTimeout)) << server->Stdout();
  EXPECT_EQ(name_now(), "second");
  // The connection opened before goes on with the certificate it began with.
  auto r = http::testing::RoundTrip1(*old, request);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(Millis(10000)), 0);
  EXPECT_EQ(Messages(*server),
            AfterKeysCreated({"control plane listening", "tls reload failed", "tls reloaded",
                              "shutdown requested", "shutdown complete"}));
}

TEST_F(ServerProcessTest, SettingsThatDoNothingAreWarnedAbout) {
  auto server =
      StartServer(Env(false, {"CORVANLINK_SESION_TTL=5m",
                              "CORVANLINK_SERVER_TLS_CERT=" + SharedTestCert().cert_file}));
  ASSERT_TRUE(server);
  const std::string insecure =
      "insecure mode serves plain HTTP; the TLS certificate and key are not used";
  // Both warnings come before the key records.
  EXPECT_EQ(Messages(*server),
            (std::vector<std::string>{"unknown setting", insecure, "membership ticket key created",
                                      "edge ticket key created", "control plane listening"}));
  json::object unknown = Parse(*server->WaitForLine("unknown setting", Millis(0)));
  EXPECT_EQ(At(unknown, "level"), "WARN");
  EXPECT_EQ(At(unknown, "name"), "CORVANLINK_SESION_TTL");
  EXPECT_EQ(At(unknown, "closest"), "CORVANLINK_SESSION_TTL");
  EXPECT_EQ(At(Parse(*server->WaitForLine(insecure, Millis(0))), "cert_file"),
            SharedTestCert().cert_file);
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(Millis(10000)), 0);
}

TEST_F(ServerProcessTest, InsecureModeServesHttp11Only) {
  auto server = StartServer(Env(false));
  ASSERT_TRUE(server);
  json::object listening = Parse(*server->WaitForLine("control plane listening", Millis(0)));
  EXPECT_EQ(At(listening, "tls"), "false");
  // The store file exists once the server listens.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/store.db"));
  // Both service keys were created beside the store, readable by the owner only.
  for (const char* key : {"/membership-ticket.key", "/edge-ticket.key"}) {
    auto perms = std::filesystem::status(dir_ + key).permissions();
    EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << key;
  }
  std::string url = "http://" + addr_ + "/";
  CommandResult h1 = Curl({url});
  EXPECT_NE(h1.out.find("1.1 404"), std::string::npos) << h1.out;
  EXPECT_NE(h1.out.find("Connection: close"), std::string::npos) << h1.out;
  // --http2-prior-knowledge speaks HTTP/2 over plain TCP without an upgrade. The server must not
  // answer it as HTTP/2, so curl fails and no "2 404" appears.
  CommandResult h2c = Curl({"--http2-prior-knowledge", url});
  EXPECT_NE(h2c.status, 0) << h2c.out;
  EXPECT_EQ(h2c.out.find("2 404"), std::string::npos) << h2c.out;
  // SIGINT is recorded as interrupt, as SIGTERM is recorded as terminated.
  server->Signal(SIGINT);
  EXPECT_EQ(server->Wait(Millis(10000)), 0);
  EXPECT_EQ(At(Parse(*server->WaitForLine("shutdown requested", Millis(0))), "signal"),
            "interrupt");
}

// Each key's record names its file and a fingerprint that tells two copies apart without showing
// the key; a membership key whose public half is not its seed's stops the start.
TEST_F(ServerProcessTest, KeysAreLoggedByFingerprintAndChecked) {
  const std::string ticket_file = dir_ + "/membership-ticket.key";
  const std::string edge_file = dir_ + "/edge-ticket.key";
  // The first start creates both key files in dir_ and the second finds them. Both starts must log
  // the same paths and fingerprints computed here from those files.
  for (std::string origin : {"created", "loaded"}) {
    auto server = StartServer(Env(false));
    ASSERT_TRUE(server);
    auto ticket = server->WaitForLine("membership ticket key " + origin, Millis(0));
    auto edge = server->WaitForLine("edge ticket key " + origin, Millis(0));
    ASSERT_TRUE(ticket && edge) << server->Stdout();
    json::object t = Parse(*ticket);
    json::object e = Parse(*edge);
    EXPECT_EQ(Keys(t), (std::vector<std::string>{"time", "level", "msg", "path", "fingerprint"}));
    EXPECT_EQ(At(t, "path"), ticket_file);
    // LoadOrCreate finds the file the server has just written, so the fingerprint is computed over
    // the same key.
    EXPECT_EQ(At(t, "fingerprint"),
              membershipkey::Fingerprint(*membershipkey::LoadOrCreate(ticket_file)));
    EXPECT_EQ(At(e, "path"), edge_file);
    EXPECT_EQ(At(e, "fingerprint"), edgekey::Fingerprint(*edgekey::Load(edge_file)));
    // The edge key's fingerprint is 16 characters long.
    EXPECT_EQ(At(e, "fingerprint").size(), 16u);
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(Millis(10000)), 0);
  }

  auto key = crypto::Ed25519PrivateKey::Generate();
  ASSERT_TRUE(key.ok());
  std::vector<uint8_t> raw(key->Raw().begin(), key->Raw().end());
  raw[63] ^= 1;  // the last byte of the public half
  const std::string wrong = dir_ + "/wrong-half.key";
  ASSERT_TRUE(secretfile::WriteNewBase64URL(wrong, raw).ok());
  // The test's copy of the secret bytes is wiped once it is on disk.
  crypto::Wipe(raw);
  auto p = ChildProcess::Start({CORVANLINK_SERVER_BIN},
                               Env(false, {"CORVANLINK_TICKET_KEY_FILE=" + wrong}));
  // The process exits 1 without listening, and its only record is the key failure.
  EXPECT_EQ(p->Wait(Millis(10000)), 1);
  p->JoinOutput();
  ASSERT_EQ(p->StdoutLines().size(), 1u) << p->Stdout();
  json::object rec = Parse(p->StdoutLines()[0]);
  EXPECT_EQ(At(rec, "msg"), "membership ticket key failed");
  EXPECT_EQ(At(rec, "path"), wrong);
  EXPECT_EQ(At(rec, "error"),
            "invalid membership ticket signing key: the public key does not match the seed");
}

TEST_F(ServerProcessTest, StartUpFailures) {
  // A certificate that is not there, or a key that others may read: the server logs that it
  // listens, then stops.
  const std::string broad_key = dir_ + "/broad-key.pem";
  std::filesystem::copy_file(SharedTestCert().key_file, broad_key);
  std::filesystem::permissions(broad_key, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  struct TlsCase {
    std::string cert, key, error;
  };
  // The missing-certificate case has to be first: it is the start that creates the key files,
  // which the AfterKeys check below expects.
  const TlsCase tls_cases[] = {
      {dir_ + "/missing.pem", SharedTestCert().key_file,
       "open " + dir_ + "/missing.pem: no such file or directory"},
      {SharedTestCert().cert_file, broad_key,
       "tls: failed to load private key " + broad_key + ": secret file permissions are too broad"},
  };
  for (const TlsCase& c : tls_cases) {
    auto server =
        StartServer({"CORVANLINK_STORE_PATH=" + dir_ + "/store.db",
                     "CORVANLINK_SERVER_TLS_CERT=" + c.cert, "CORVANLINK_SERVER_TLS_KEY=" + c.key});
    ASSERT_TRUE(server);
    // StartServer returns once the listening record appears; the TLS failure follows it, and the
    // process exits 1.
    EXPECT_EQ(server->Wait(Millis(10000)), 1);
    auto stopped = server->WaitForLine("server stopped", Millis(0));
    ASSERT_TRUE(stopped);
    json::object rec = Parse(*stopped);
    EXPECT_EQ(At(rec, "level"), "ERROR");
    EXPECT_EQ(At(rec, "error"), c.error);
    // The first start makes the key files, the next finds them.
    EXPECT_EQ(Messages(*server), AfterKeys(&c == tls_cases ? "created" : "loaded",
                                           {"control plane listening", "server stopped"}));
  }
  // A second instance on a port that is taken.
  {
    auto first = StartServer(Env(false));
    ASSERT_TRUE(first);
    // The second instance bypasses StartServer, so it is not retried on another port; it has to
    // bind addr_, which the first instance holds.
    auto second = ChildProcess::Start({CORVANLINK_SERVER_BIN}, [&] {
      auto env = Env(false);
      env.push_back("CORVANLINK_API_BIND_ADDR=" + addr_);
      return env;
    }());
    EXPECT_EQ(second->Wait(Millis(10000)), 1);
    auto failed = second->WaitForLine("control plane listener failed", Millis(0));
    ASSERT_TRUE(failed);
    json::object rec = Parse(*failed);
    EXPECT_EQ(Keys(rec), (std::vector<std::string>{"time", "level", "msg", "addr", "error"}));
    EXPECT_EQ(At(rec, "addr"), addr_);
    EXPECT_EQ(At(rec, "error"), "listen tcp " + addr_ + ": bind: address already in use");
    // The keys are loaded, because the first instance already created them in dir_.
    EXPECT_EQ(Messages(*second),
              (std::vector<std::string>{"membership ticket key loaded", "edge ticket key loaded",
                                        "control plane listener failed"}));
  }
  // A store that cannot be opened.
  {
    // A regular file standing where a directory of the store path should be makes the open fail
    // with not a directory.
    std::string blocker = dir_ + "/store-blocker";
    std::FILE* f = std::fopen(blocker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    (void)std::fclose(f);
    auto p = ChildProcess::Start(
        {CORVANLINK_SERVER_BIN},
        {"CORVANLINK_SERVER_ALLOW_INSECURE=1", "CORVANLINK_STORE_PATH=" + blocker + "/store.db"});
    EXPECT_EQ(p->Wait(Millis(10000)), 1);
    p->JoinOutput();
    // Exactly one record shows that the store failure comes before any key record.
    ASSERT_EQ(p->StdoutLines().size(), 1u) << p->Stdout();
    json::object rec = Parse(p->StdoutLines()[0]);
    EXPECT_EQ(Keys(rec), (std::vector<std::string>{"time", "level", "msg", "error"}));
    EXPECT_EQ(At(rec, "msg"), "store open failed");
    EXPECT_NE(At(rec, "error").find("not a directory"), std::string::npos) << At(rec, "error");
  }
  // Key files that cannot be created: each failure names the path that was tried.
  struct KeyCase {
    std::string variable;
    std::string message;
  };
  for (const KeyCase& c : {KeyCase{"CORVANLINK_TICKET_KEY_FILE", "membership ticket key failed"},
                           KeyCase{"CORVANLINK_EDGE_TICKET_KEY_FILE", "edge ticket key failed"}}) {
    // A regular file where the key file's directory should be.
    std::string blocker = dir_ + "/not-a-directory";
    // Mode w truncates an existing file, so the second case reuses the blocker left by the first.
    std::FILE* f = std::fopen(blocker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    (void)std::fclose(f);
    std::string path = blocker + "/" + c.variable + ".key";
    auto p = ChildProcess::Start({CORVANLINK_SERVER_BIN}, Env(false, {c.variable + "=" + path}));
    EXPECT_EQ(p->Wait(Millis(10000)), 1) << c.variable;
    p->JoinOutput();
    // The failure is the last record: the membership key comes first.
    ASSERT_FALSE(p->StdoutLines().empty());
    json::object rec = Parse(p->StdoutLines().back());
    EXPECT_EQ(Keys(rec), (std::vector<std::string>{"time", "level", "msg", "path", "error"}));
    EXPECT_EQ(At(rec, "msg"), c.message);
    EXPECT_EQ(At(rec, "path"), path);
    EXPECT_NE(At(rec, "error").find("not a directory"), std::string::npos) << At(rec, "error");
  }
  // A configuration that does not validate.
  {
    auto p =
        ChildProcess::Start({CORVANLINK_SERVER_BIN}, Env(false, {"CORVANLINK_MAX_HEADER_BYTES=1"}));
    EXPECT_EQ(p->Wait(Millis(10000)), 1);
    p->JoinOutput();
    ASSERT_EQ(p->StdoutLines().size(), 1u);
    json::object rec = Parse(p->StdoutLines()[0]);
    EXPECT_EQ(At(rec, "msg"), "configuration failed");
    EXPECT_EQ(At(rec, "error"), "CORVANLINK_MAX_HEADER_BYTES must be between 4096 and 65536");
  }
}

// Before the server is up a signal ends it as usual, here while the store open waits for a lock
// that another writer holds (up to five seconds).
TEST_F(ServerProcessTest, SignalDuringStartUpEndsTheProcess) {
  {
    // A first clean run creates the store file on which the lock below is taken.
    auto first = StartServer(Env(false));
    ASSERT_TRUE(first);
    first->Signal(SIGTERM);
    ASSERT_EQ(first->Wait(Millis(10000)), 0);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/store.db").c_str(), &db), SQLITE_OK);
  // BEGIN IMMEDIATE takes a write lock at once and holds it until db is closed.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto env = Env(false);
  // The port is given directly, because StartServer would wait for a listening record that cannot
  // come while the lock is held.
  env.push_back("CORVANLINK_API_BIND_ADDR=127.0.0.1:" + std::to_string(FreePort()));
  auto p = ChildProcess::Start({CORVANLINK_SERVER_BIN}, env);
  ASSERT_TRUE(p);
  // Half a second lets the child reach the store open before the signal arrives.
  std::this_thread::sleep_for(Millis(500));
  p->Signal(SIGTERM);
  // -SIGTERM means the process died by the signal's default action. The 4 s limit is below the
  // five-second lock wait, so the process ended without waiting the lock out.
  EXPECT_EQ(p->Wait(Millis(4000)), -SIGTERM) << p->Stdout();
  sqlite3_close(db);  // rolls the transaction back
}

TEST_F(ServerProcessTest, ConnectionLimitOfOneQueuesTheSecondClient) {
  auto server = StartServer(
      Env(false, {"CORVANLINK_API_MAX_CONNECTIONS=1", "CORVANLINK_READ_HEADER_TIMEOUT=20s"}));
  ASSERT_TRUE(server);
  auto first = TestConn::Dial(addr_);
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(Millis(200));  // accepted, and holding the only slot
  // curl is started as a child rather than run to its end, so its progress can be polled while the
  // first connection holds the slot; it gets only PATH and TZ.
  auto second = ChildProcess::Start({"curl", "-sS", "--max-time", "15", "-o", "/dev/null", "-w",
                                     "%{http_code}", "http://" + addr_ + "/"},
                                    {});
  EXPECT_FALSE(second->Wait(Millis(800)));  // still waiting for the server to take it
  // Closing the first connection frees the slot, after which curl must get its 404 and exit 0.
  first.reset();
  EXPECT_EQ(second->Wait(Millis(10000)), 0);
  second->JoinOutput();
  EXPECT_EQ(second->Stdout(), "404");
}

TEST_F(ServerProcessTest, SlowHeadersAreCutOff) {
  auto server = StartServer(Env(false, {"CORVANLINK_READ_HEADER_TIMEOUT=500ms"}));
  ASSERT_TRUE(server);
  auto conn = TestConn::Dial(addr_);
  ASSERT_TRUE(conn);
  auto start = std::chrono::steady_clock::now();
  // The header block lacks its closing blank line, so the request never completes, and the 500 ms
  // header timeout must close the connection without a response.
  ASSERT_TRUE(conn->Write("GET / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_EQ(conn->ReadUntilClosed(Millis(5000)), "");
  EXPECT_TRUE(conn->closed());
  auto took = std::chrono::steady_clock::now() - start;
  // The range of 400 to 3000 ms brackets the 500 ms timeout and leaves room for scheduling.
  EXPECT_GE(took, Millis(400));
  EXPECT_LT(took, Millis(3000));
}

TEST_F(ServerProcessTest, GracefulShutdownWaitsForTheRequestInFlight) {
  auto server = StartServer(Env(false, {"CORVANLINK_READ_HEADER_TIMEOUT=20s"}));
  ASSERT_TRUE(server);
  auto fresh = TestConn::Dial(addr_);
  auto busy = TestConn::Dial(addr_);
  ASSERT_TRUE(fresh && busy);
  // busy sends a request without its closing blank line, so it is in the middle of a request when
  // the signal comes; the 20 s header timeout keeps it from being cut off first.
  ASSERT_TRUE(busy->Write("GET / HTTP/1.1\r\nHost: x\r\n"));
  // 200 ms gives the server time to read the partial request before SIGTERM.
  std::this_thread::sleep_for(Millis(200));
  server->Signal(SIGTERM);
  ASSERT_TRUE(server->WaitForLine("shutdown requested", Millis(5000)));
  // A connection made just before, its request not sent yet, is still answered, then closed.
  ASSERT_TRUE(fresh->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = http::testing::ReadHttp1Response(*fresh, Millis(5000));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 404);
  fresh->ReadUntilClosed(Millis(3000));
  EXPECT_TRUE(fresh->closed());
  // The one in the middle of a request is waited for.
  server->Signal(SIGTERM);  // a second signal is absorbed
  // Still running after 300 ms shows that the server is waiting for busy.
  EXPECT_FALSE(server->Wait(Millis(300)));
  // The blank line completes busy's request; its answer carries Connection: close, and the server
  // then exits 0.
  ASSERT_TRUE(busy->Write("\r\n"));
  auto r = http::testing::ReadHttp1Response(*busy, Millis(5000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_EQ(server->Wait(Millis(10000)), 0);
  EXPECT_EQ(Messages(*server), AfterKeysCreated({"control plane listening", "shutdown requested",
                                                 "shutdown complete"}));
}

TEST_F(ServerProcessTest, ShutdownPastItsDeadlineFails) {
  auto server = StartServer(
      Env(false, {"CORVANLINK_READ_HEADER_TIMEOUT=20s", "CORVANLINK_SHUTDOWN_TIMEOUT=300ms"}));
  ASSERT_TRUE(server);
  auto busy = TestConn::Dial(addr_);
  // This unfinished request outlives the 300 ms shutdown timeout, so the shutdown fails and the
  // process exits 1 with the deadline error.
  ASSERT_TRUE(busy->Write("GET / HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(Millis(200));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(Millis(10000)), 1);
  auto failed = server->WaitForLine("graceful shutdown failed", Millis(0));
  ASSERT_TRUE(failed);
  EXPECT_EQ(At(Parse(*failed), "error"), "context deadline exceeded");
}

TEST_F(ServerProcessTest, VersionNeedsNoEnvironment) {
  // The only environment is the PATH and TZ that RunCommand always sets.
  CommandResult r = RunCommand({CORVANLINK_SERVER_BIN, "version"}, Millis(10000));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, version::String() + "\n");
}

}  // namespace
}  // namespace corvanlink::e2e
