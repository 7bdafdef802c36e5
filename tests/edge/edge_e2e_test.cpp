// The corvanlink-edge program, run as a process on loopback and driven with the device-side
// client library.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/version/version.h"
#include "protocol/endpointattestation/endpointattestation.h"
#include "server/internal/control/session_manager.h"
#include "server/internal/discovery/discovery_testing.h"
#include "server/internal/edgekey/edgekey.h"
#include "tests/server_process/process.h"

namespace corvanlink::edge {
namespace {

using namespace discovery::testing;
using corvanlink::e2e::ChildProcess;
using corvanlink::e2e::Millis;
using corvanlink::testing::TempDir;

// The edge binary's path comes from the CORVANLINK_EDGE_BINARY build definition; Run puts it first
// in every argument list, and the signal and discovery tests start it with no arguments.
const std::string kEdge = CORVANLINK_EDGE_BINARY;
// Long enough for any exit the tests wait for; only a hung edge reaches it.
constexpr Millis kExitWithin(30000);
// One fixed request identifier is used for every discovery request, and each response is opened
// against the same value.
const client::RequestID kID = {7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A log record, or an empty object for a line that is not one.
boost::json::object record(const std::optional<std::string>& line) {
  // A missing line, such as the end of output or a NextLine that got nothing, gives an empty
  // object, so text() yields empty strings and the expectations fail with a readable mismatch
  // instead of crashing.
  if (!line) {
    return {};
  }
  boost::system::error_code ec;
  // Parsing with an error code does not throw: a line that is not JSON, or JSON that is not an
  // object, becomes an empty object. Text holding several records also fails to parse, so
  // record(out) matches only output made of a single record.
  auto v = boost::json::parse(*line, ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object{};
}

// The last record of a program's whole output.
boost::json::object lastRecord(const std::string& out) {
  std::string_view lines = out;
  // Trailing line feeds are trimmed first, so output ending in "}\n" yields that record and not
  // the empty text after the last feed.
  while (!lines.empty() && lines.back() == '\n') {
    lines.remove_suffix(1);
  }
  // With no line feed left, the whole text is one record; otherwise the record starts just after
  // the last feed. For "a\nb", rfind gives 1 and the record is "b".
  size_t start = lines.rfind('\n');
  return record(std::string(lines.substr(start == std::string_view::npos ? 0 : start + 1)));
}

// Returns a string field of a record. It is empty when the key is absent or holds something other
// than a string, so a test cannot tell those cases from an empty value.
std::string text(const boost::json::object& rec, std::string_view key) {
  auto it = rec.find(key);
  return it != rec.end() && it->value().is_string() ? std::string(it->value().as_string())
                                                    : std::string();
}

// A port no one uses right now; the edge's configuration refuses port 0.
uint16_t freeUDPPort() {
  // Binding port 0 lets the system choose a free port. Nothing holds the port for the caller
  // afterwards, so it may be taken before the edge binds it; SetUpTestSuite retries for that
  // reason.
  UdpPeer probe("127.0.0.1:0");
  return probe.Addr().port();
}

// Builds one KEY=value entry of the environment lists that Run and ChildProcess::Start take.
std::string env(std::string_view key, std::string_view value) {
  return std::string(key) + "=" + std::string(value);
}

class EdgeProgramTest : public ::testing::Test {
 protected:
  // Points the edge at this test's own key file, which does not exist until init-key creates it.
  std::string KeyFileEnv() const { return env("CORVANLINK_EDGE_TICKET_KEY_FILE", key_file_); }

  // Runs to the end; the exit status.
  static int Run(const std::vector<std::string>& args, const std::vector<std::string>& environ,
                 std::string* out, std::string* err) {
    std::vector<std::string> argv{kEdge};
    argv.insert(argv.end(), args.begin(), args.end());
    std::unique_ptr<ChildProcess> p = ChildProcess::Start(argv, environ);
    // A failed start is recorded as a failure and -1 is returned, because ASSERT cannot be used in
    // a function that returns int.
    EXPECT_NE(p, nullptr);
    if (p == nullptr) {
      return -1;
    }
    // Waits up to kExitWithin. A program still running by then gives nullopt, which becomes -1 and
    // fails the caller's status check.
    std::optional<int> status = p->Wait(kExitWithin);
    *out = p->RestOfStdout();
    *err = p->Stderr();
    return status.value_or(-1);
  }

  // dir_ is declared before key_file_ so that it is constructed first, because key_file_'s
  // initializer calls dir_.Path.
  TempDir dir_;
  std::string key_file_ = dir_.Path("keys/edge-ticket.key");
};

TEST_F(EdgeProgramTest, VersionReadsNoEnvironment) {
  std::string out, err;
  // An invalid shutdown time-out in the environment still exits 0, which shows that version reads
  // no configuration.
  EXPECT_EQ(Run({"version"}, {env("CORVANLINK_SHUTDOWN_TIMEOUT", "abc")}, &out, &err), 0);
  EXPECT_EQ(out, version::String() + "\n");
  EXPECT_EQ(err, "");
  // With anything after it, the service runs and finds no key file configured.
  EXPECT_EQ(Run({"version", "extra"}, {}, &out, &err), 1);
  // This passes only when the failure record is the sole line of output.
  EXPECT_EQ(text(record(out), "msg"), "configuration failed");
}

TEST_F(EdgeProgramTest, InitKeyCreatesTheKeyOnceAndPrintsItsPath) {
  std::string first, second, err, err_again;
  // Streaming err makes a failing run show what the program wrote to standard error.
  ASSERT_EQ(Run({"init-key"}, {KeyFileEnv()}, &first, &err), 0) << err;
  EXPECT_EQ(first, "edge_ticket_key=" + key_file_ + "\n");
  // What happened, with the fingerprint (never the key) that the server logs for the same file.
  const std::string fingerprint = edgekey::Fingerprint(*edgekey::Load(key_file_));
  EXPECT_EQ(err, "created a new edge ticket key fingerprint=" + fingerprint + "\n");
  std::string content = TempDir::Read(key_file_);
  EXPECT_EQ(content.size(), 44u);
  // The key file must be readable and writable by its owner only.
  EXPECT_EQ(TempDir::Perm(key_file_), 0600u);
  // A second run must leave the existing key in place: the same printed path, a different message
  // and identical file bytes.
  ASSERT_EQ(Run({"init-key"}, {KeyFileEnv()}, &second, &err_again), 0) << err_again;
  EXPECT_EQ(second, first);
  EXPECT_EQ(err_again,
            "kept the edge ticket key already in the file fingerprint=" + fingerprint + "\n");
  EXPECT_EQ(TempDir::Read(key_file_), content);
}

TEST_F(EdgeProgramTest, RefusesToStartWithoutAValidConfiguration) {
  // The expected text is built from ParseDuration's own error, so the test does not repeat its
  // wording.
  const std::string bad_duration =
      "CORVANLINK_SHUTDOWN_TIMEOUT must be a duration: " + ParseDuration("abc").error().message();
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {"no key file", {}, "CORVANLINK_EDGE_TICKET_KEY_FILE is required"},
      {"shutdown time-out over 5 minutes",
       {KeyFileEnv(), env("CORVANLINK_SHUTDOWN_TIMEOUT", "6m")},
       "CORVANLINK_SHUTDOWN_TIMEOUT must not exceed 5m0s"},
      {"zero shutdown time-out",
       {KeyFileEnv(), env("CORVANLINK_SHUTDOWN_TIMEOUT", "0s")},
       "CORVANLINK_SHUTDOWN_TIMEOUT must be positive"},
      {"shutdown time-out not a duration",
       {KeyFileEnv(), env("CORVANLINK_SHUTDOWN_TIMEOUT", "abc")},
       bad_duration},
      {"bind address as a URL",
       {KeyFileEnv(), env("CORVANLINK_EDGE_BIND_ADDR", "udp://[::]:3478")},
       "CORVANLINK_EDGE_BIND_ADDR must be a local bind address, not a URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    // With no subcommand the service starts, logs one ERROR record and exits 1.
    EXPECT_EQ(Run({}, c.env, &out, &err), 1);
    auto rec = record(out);
    EXPECT_EQ(text(rec, "level"), "ERROR");
    EXPECT_EQ(text(rec, "msg"), "configuration failed");
    EXPECT_EQ(text(rec, "error"), c.want);
    // init-key checks the same configuration but reports in plain text on standard error and
    // prints nothing on standard output.
    EXPECT_EQ(Run({"init-key"}, c.env, &out, &err), 1);
    EXPECT_EQ(err, "error: configuration failed: " + c.want + "\n");
    EXPECT_EQ(out, "");
  }
  // No case creates the key file, including the init-key runs that had a key file configured.
  EXPECT_FALSE(std::filesystem::exists(key_file_));
}

TEST_F(EdgeProgramTest, NeverCreatesAMissingKeyFile) {
  std::string out, err;
  // With a valid configuration but no key file, the service logs the open error with the path and
  // exits 1 rather than creating the file.
  EXPECT_EQ(Run({}, {KeyFileEnv()}, &out, &err), 1);
  auto rec = record(out);
  EXPECT_EQ(text(rec, "msg"), "edge ticket key failed");
  EXPECT_EQ(text(rec, "path"), key_file_);
  EXPECT_EQ(text(rec, "error"), "open " + key_file_ + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(key_file_));
}

TEST_F(EdgeProgramTest, WarnsAboutSettingsItDoesNotRead) {
  // A misspelt edge setting, and one of the server's that the edge has no use for; then the key
  // file is missing, so the program stops right after its warnings.
  std::string out, err;
  EXPECT_EQ(Run({},
                {KeyFileEnv(), env("CORVANLINK_EDGE_BIND_ADR", "127.0.0.1:0"),
                 env("CORVANLINK_STORE_PATH", "/var/lib/store.db")},
                &out, &err),
            1);
  std::vector<std::string> seen;
  std::istringstream lines(out);
  // Each line becomes its msg plus, for records with a name field, that name. The comparison below
  // therefore fixes both the order and the number of lines.
  for (std::string line; std::getline(lines, line);) {
    auto rec = record(line);
    seen.push_back(text(rec, "msg") + (rec.contains("name") ? " " + text(rec, "name") : ""));
    // Only the misspelt setting is checked for a suggestion, which is the known name closest to
    // it.
    if (rec.contains("name") && text(rec, "name") == "CORVANLINK_EDGE_BIND_ADR") {
      EXPECT_EQ(text(rec, "closest"), "CORVANLINK_EDGE_BIND_ADDR");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"unknown setting CORVANLINK_EDGE_BIND_ADR",
                                            "unknown setting CORVANLINK_STORE_PATH",
                                            "edge ticket key failed"}));
}

TEST_F(EdgeProgramTest, ReportsAPortInUse) {
  std::string out, err;
  ASSERT_EQ(Run({"init-key"}, {KeyFileEnv()}, &out, &err), 0);
  // A socket held on a loopback port forces the edge's listen on that same address to fail with
  // "address in use".
  UdpPeer holder("127.0.0.1:0");
  std::string addr = holder.Addr().String();
  EXPECT_EQ(Run({}, {KeyFileEnv(), env("CORVANLINK_EDGE_BIND_ADDR", addr)}, &out, &err), 1);
  // The failure is the final record, after earlier ones, so lastRecord picks it out.
  auto rec = lastRecord(out);
  EXPECT_EQ(text(rec, "msg"), "UDP discovery listen failed");
  EXPECT_EQ(text(rec, "addr"), addr);
  EXPECT_EQ(text(rec, "error"), "listen udp " + addr + ": address already in use");
}

TEST_F(EdgeProgramTest, ShutsDownCleanlyOnASignal) {
  std::string out, err;
  ASSERT_EQ(Run({"init-key"}, {KeyFileEnv()}, &out, &err), 0);
  struct Case {
    int signo;
    std::string name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes a fresh port, because each starts its own edge after the previous one has
    // exited.
    std::string bind = "127.0.0.1:" + std::to_string(freeUDPPort());
    std::unique_ptr<ChildProcess> started =
        ChildProcess::Start({kEdge}, {KeyFileEnv(), env("CORVANLINK_EDGE_BIND_ADDR", bind)});
    ASSERT_NE(started, nullptr);
    ChildProcess& edge = *started;
    // The records are read in order: the key is loaded first, then the listening record, so a
    // different order fails the msg checks.
    auto loaded = record(edge.NextLine());
    EXPECT_EQ(text(loaded, "msg"), "edge ticket key loaded");
    EXPECT_EQ(text(loaded, "path"), key_file_);
    EXPECT_EQ(text(loaded, "fingerprint"), edgekey::Fingerprint(*edgekey::Load(key_file_)));
    auto listening = record(edge.NextLine());
    ASSERT_EQ(text(listening, "msg"), "edge discovery listening");
    EXPECT_EQ(text(listening, "addr"), bind);
    EXPECT_EQ(text(listening, "version"), version::kVersion);
    EXPECT_EQ(text(listening, "commit"), version::kCommit);
    // The signal is sent only after the listening record, so it arrives while the edge is serving
    // rather than during start-up.
    edge.Signal(c.signo);
    auto requested = record(edge.NextLine());
    EXPECT_EQ(text(requested, "msg"), "shutdown requested");
    EXPECT_EQ(text(requested, "signal"), c.name);
    EXPECT_EQ(text(record(edge.NextLine()), "msg"), "shutdown complete");
    // A clean shutdown exits 0 and writes nothing after the "shutdown complete" record.
    EXPECT_EQ(edge.Wait(kExitWithin), 0);
    EXPECT_EQ(edge.RestOfStdout(), "");
  }
}

// One edge for the discovery tests, listening on every address with a small per-client limit.
class EdgeDiscoveryTest : public ::testing::Test {
 protected:
  // Passed below as the rate-limit maximum. The 24h window keeps the count from resetting while
  // the suite runs.
  static constexpr int kClientMax = 3;

  // One edge serves every test in the suite. Its key is created here first, so the edge only loads
  // it.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::string key_file = dir_->Path("edge-ticket.key");
    key_ = *edgekey::LoadOrCreate(key_file);
    // Up to five attempts, each on a fresh port; the loop stops once an edge is listening. If
    // every attempt fails, edge_ stays null.
    for (int attempt = 0; attempt < 5 && edge_ == nullptr; ++attempt) {
      uint16_t port = freeUDPPort();
      // A bind address of ":port" with no host makes the edge listen on every address, which the
      // first discovery test checks as "::".
      std::unique_ptr<ChildProcess> edge = ChildProcess::Start(
          {kEdge}, {env("CORVANLINK_EDGE_TICKET_KEY_FILE", key_file),
                    env("CORVANLINK_EDGE_BIND_ADDR", ":" + std::to_string(port)),
                    env("CORVANLINK_EDGE_CLIENT_RATE_LIMIT_MAX", std::to_string(kClientMax)),
                    env("CORVANLINK_EDGE_CLIENT_RATE_LIMIT_WINDOW", "24h")});
      if (edge == nullptr) {
        continue;
      }
      EXPECT_EQ(text(record(edge->NextLine()), "msg"), "edge ticket key loaded");
      auto listening = record(edge->NextLine());
      // Someone may have taken the port in between; try another.
      if (text(listening, "msg") == "edge discovery listening") {
        addr_ = *netip::ParseAddrPort(text(listening, "addr"));
        // release hands ownership to the static pointer, which TearDownTestSuite deletes. A
        // rejected attempt's unique_ptr goes out of scope at the end of its iteration.
        edge_ = edge.release();
      }
    }
    ASSERT_NE(edge_, nullptr);
  }

  static void TearDownTestSuite() {
    // SIGTERM asks for the clean shutdown, which must end in exit status 0.
    edge_->Signal(SIGTERM);
    EXPECT_EQ(edge_->Wait(kExitWithin), 0);
    delete edge_;
    delete dir_;
  }

  // A session opened the way the server opens one, and the discovery ticket it hands out.
  static client::DiscoveryCredentials Session(Duration ttl, const std::string& device = "dev") {
    // Each call makes a new session manager and session. The ticket is sealed with key_, the same
    // key the edge loaded, so the edge can open it.
    auto sessions = control::NewSessionManager(ttl, 16, 4, SystemClock());
    auto created = (*sessions)->Create(device);
    EXPECT_TRUE(created.ok());
    return Credentials(created->Token, Time::Now(), created->ExpiresAt, key_);
  }

  // padding is passed through to the request builder; 0 and 128 give the smallest and largest
  // requests used in DropsWhatFailsACheck.
  static Bytes Request(const client::DiscoveryCredentials& creds, size_t padding = 0) {
    return *client::BuildDiscoveryRequest(creds, Time::Now(), kID, padding);
  }

  Exchanger exchanger_{addr_, [](const std::string& token) {
                         return Request(Session(Duration::Minutes(15), token));
                       }};
  UdpPeer peer_{"127.0.0.1:0"};

  static TempDir* dir_;
  static ChildProcess* edge_;
  static edgekey::Key key_;
  static netip::AddrPort addr_;
};

TempDir* EdgeDiscoveryTest::dir_ = nullptr;
ChildProcess* EdgeDiscoveryTest::edge_ = nullptr;
edgekey::Key EdgeDiscoveryTest::key_{};
netip::AddrPort EdgeDiscoveryTest::addr_;

TEST_F(EdgeDiscoveryTest, AnswersASessionWithItsEndpointAndAnAttestation) {
  // Bound with no host, the edge reports the IPv6 wildcard address.
  EXPECT_EQ(addr_.addr().String(), "::");
  struct Case {
    std::string name;
    Duration session_ttl;
  } cases[] = {{"session of 15 minutes", Duration::Minutes(15)},
               {"session of 60 seconds", Duration::Seconds(60)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sessions = control::NewSessionManager(c.session_ttl, 16, 4, SystemClock());
    auto created = (*sessions)->Create("device-" + c.name);
    ASSERT_TRUE(created.ok());
    auto creds = Credentials(created->Token, Time::Now(), created->ExpiresAt, key_);
    auto answer = exchanger_.Exchange(peer_, Request(creds));
    ASSERT_TRUE(answer.has_value());
    // The answer opens only for this request identifier.
    auto opened = client::OpenDiscoveryResponse(creds, *answer, kID);
    ASSERT_TRUE(opened.ok());
    // An IPv4 client of the IPv6 socket is seen at its IPv4 address and its own port.
    EXPECT_EQ(opened->Observed, peer_.Addr());
    auto attested = endpointattestation::Open(opened->Attestation, Time(), Duration(), key_);
    ASSERT_TRUE(attested.ok()) << attested.error().message();
    EXPECT_EQ(attested->Endpoint, peer_.Addr());
    EXPECT_TRUE(endpointattestation::MatchesDiscoveryID(
        *attested, discoverymaterial::Derive(created->Token).DiscoveryID));
    // The ticket's expiry is cut to whole seconds before it is compared with the attestation's
    // expiry.
    Time ticket_expiry = Time::FromUnix(created->ExpiresAt.Unix());
    Time cap = attested->IssuedAt.Add(Duration::Seconds(120));
    // The attestation expires 120 seconds after issue, or earlier when the ticket ends first. For
    // the 60-second session the ticket's expiry applies; for 15 minutes the 120 s cap does.
    EXPECT_EQ(attested->ExpiresAt, ticket_expiry.Before(cap) ? ticket_expiry : cap);
  }
}

TEST_F(EdgeDiscoveryTest, DropsWhatFailsACheck) {
  auto creds = Session(Duration::Minutes(15));
  // Padding 0 and 128 give the shortest and longest requests that are answered; one byte fewer
  // than the first, or one more than the second, is dropped.
  Bytes smallest = Request(creds, 0);
  Bytes largest = Request(creds, 128);
  Bytes too_long = largest;
  too_long.push_back(0);
  uint64_t now = static_cast<uint64_t>(Time::Now().Unix());
  // A ticket in its 30-second grace after expiry: it opens, but no attestation can be sealed.
  auto expired = Credentials("expired", Time::Now().Add(Duration::Hours(-1)),
                             Time::Now().Add(Duration::Seconds(-10)), key_);
  struct Case {
    std::string name;
    Bytes datagram;
    bool answered;
  } cases[] = {
      {"162 bytes", smallest, true},
      {"290 bytes", largest, true},
      {"161 bytes", Bytes(smallest.begin(), smallest.end() - 1), false},
      {"291 bytes", too_long, false},
      {"version 2", SealRequest(creds, Plaintext(2, now, kID)), false},
      {"ticket changed", Flipped(smallest, 60), false},
      {"request changed", Flipped(smallest, 140), false},
      {"ticket within its grace period", Request(expired), false},
  };
  for (const auto& c : cases) {
    // A drop shows only as the absence of an answer.
    EXPECT_EQ(exchanger_.Exchange(peer_, c.datagram).has_value(), c.answered) << c.name;
  }
}

TEST_F(EdgeDiscoveryTest, TimeStampsMayBeUpToFiveMinutesOff) {
  auto creds = Session(Duration::Minutes(15));
  struct Case {
    int64_t offset;  // of the request's time stamp from the edge's clock, in seconds
    bool answered;
  } cases[] = {{-300, true}, {300, true}, {-301, false}, {301, false}};
  for (const auto& c : cases) {
    // Only when the second did not change around the exchange is the edge's reading known.
    std::optional<bool> answered;
    // A try counts only if the wall-clock second did not change around it. For example, with
    // before = 1000 and offset 300 the stamp is 1300 and is answered; with 301 the stamp is 1301
    // and is dropped.
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
      int64_t before = Time::Now().Unix();
      Bytes datagram =
          SealRequest(creds, Plaintext(1, static_cast<uint64_t>(before + c.offset), kID));
      bool got = exchanger_.Exchange(peer_, datagram).has_value();
      if (Time::Now().Unix() == before) {
        answered = got;
      }
    }
    ASSERT_TRUE(answered.has_value()) << c.offset;
    EXPECT_EQ(*answered, c.answered) << c.offset;
  }
}

TEST_F(EdgeDiscoveryTest, PerClientLimitComesFromTheEnvironment) {
  auto creds = Session(Duration::Minutes(15));
  // The first kClientMax requests on one ticket are answered.
  for (int i = 0; i < kClientMax; ++i) {
    EXPECT_TRUE(exchanger_.Exchange(peer_, Request(creds)).has_value()) << i;
  }
  // The next request on the same ticket is dropped.
  EXPECT_FALSE(exchanger_.Exchange(peer_, Request(creds)).has_value());
  // A new session's ticket, sent from the same socket, is answered again, so the count is not kept
  // per source address alone.
  EXPECT_TRUE(exchanger_.Exchange(peer_, Request(Session(Duration::Minutes(15)))).has_value());
}

}  // namespace
}  // namespace corvanlink::edge
