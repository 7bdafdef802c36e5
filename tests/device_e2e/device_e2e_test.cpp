// The life of a device, end to end: the server (SQLite store, TLS with a certificate made here,
// HTTP/2) and the edge share one edge ticket key file; an operator creates a network and later
// blocks a device with the admin command; two devices run corvanlink-device from their own state
// directories. Where a network namespace can be made, one device lives behind a veth pair on a
// documentation address, so that the edge sees a public-looking endpoint.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "client/cmd/corvanlink-device/hints.h"
#include "client/membership_ticket.h"
#include "platform/testing/temp_dir.h"
#include "tests/server_process/process.h"

namespace corvanlink::e2e {
namespace {

namespace json = boost::json;
using corvanlink::testing::TempDir;
using device::kNoEdgeAnswerHint;
using device::RefusalHint;

constexpr std::string_view kSecret = "a join secret for the office network\n";

json::value parsed(const CommandResult& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.out, ec);
  EXPECT_FALSE(ec) << r.out << r.err;
  return ec ? json::value(json::object{}) : v;
}

std::string str(const json::value& v, std::initializer_list<std::string_view> path) {
  const json::value* at = &v;
  for (std::string_view key : path) {
    const json::object* o = at->if_object();
    at = o != nullptr ? o->if_contains(key) : nullptr;
    if (at == nullptr) {
      return "";
    }
  }
  return at->is_string() ? std::string(at->get_string()) : "";
}

const json::array& arr(const json::value& v, std::string_view key) {
  static const json::array kEmpty;
  const json::value* a = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return a != nullptr && a->is_array() ? a->get_array() : kEmpty;
}

// "addr/source" of every endpoint in a list of endpoint objects.
std::vector<std::string> endpointList(const json::array& endpoints) {
  std::vector<std::string> out;
  for (const json::value& e : endpoints) {
    out.push_back(str(e, {"addr"}) + "/" + str(e, {"source"}));
  }
  return out;
}

// A device: its own state directory, the command run with the fixture's server and edge, and,
// when given, inside a network namespace.
struct Device {
  std::string state;
  std::vector<std::string> global;  // --server, --ca-file, --edge
  std::string netns;

  CommandResult Run(std::vector<std::string> args) const {
    std::vector<std::string> argv;
    if (!netns.empty()) {
      argv = {"ip", "netns", "exec", netns};
    }
    argv.push_back(CORVANLINK_DEVICE_BIN);
    argv.push_back("--state");
    argv.push_back(state);
    argv.insert(argv.end(), global.begin(), global.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, Millis(30000));
  }

  // Runs a command that must succeed with --json and returns its object.
  json::value JSON(std::vector<std::string> args) const {
    args.insert(args.begin(), "--json");
    CommandResult r = Run(args);
    EXPECT_EQ(r.status, 0) << args[1] << ": " << r.err;
    return parsed(r);
  }

  std::string Init() const { return str(JSON({"init"}), {"deviceId"}); }
};

class DeviceLifeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto* p : {&edge_, &server_}) {
      if (*p) {
        (*p)->Signal(SIGTERM);
        (*p)->Wait(Millis(10000));
      }
    }
  }

  std::vector<std::string> storeEnv() const {
    return {"CORVANLINK_STORE_BACKEND=sqlite", "CORVANLINK_STORE_PATH=" + dir_.Path("store.db")};
  }

  CommandResult Admin(std::vector<std::string> args) const {
    args.insert(args.begin(), {CORVANLINK_SERVER_BIN, "admin"});
    return RunCommand(args, Millis(30000), storeEnv());
  }

  // The certificate, the shared edge key, the network, then both services bound to host.
  void StartSystem(const std::string& host) {
    std::string cert = dir_.Path("cert.pem");
    CommandResult made = RunCommand(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=DNS:localhost,IP:" + host, "-keyout", dir_.Path("key.pem"), "-out", cert},
        Millis(30000));
    ASSERT_EQ(made.status, 0) << made.err;
    std::string edge_key = "CORVANLINK_EDGE_TICKET_KEY_FILE=" + dir_.Path("edge-ticket.key");
    CommandResult key = RunCommand({CORVANLINK_EDGE_BIN, "init-key"}, Millis(10000), {edge_key});
    ASSERT_EQ(key.status, 0) << key.err;

    dir_.Write("office.secret", kSecret);
    CommandResult created = Admin(
        {"networks", "create", "-name", "office", "-join-secret-file", dir_.Path("office.secret")});
    ASSERT_EQ(created.status, 0) << created.err;
    size_t at = created.out.find(" id=");
    ASSERT_NE(at, std::string::npos) << created.out;
    network_id_ = created.out.substr(at + 4, 43);

    std::vector<std::string> env = storeEnv();
    // The device command proves that it holds its key on every join, so the server may insist.
    env.insert(env.end(), {"CORVANLINK_SERVER_TLS_CERT=" + cert,
                           "CORVANLINK_SERVER_TLS_KEY=" + dir_.Path("key.pem"), edge_key,
                           "CORVANLINK_API_JOIN_REQUIRE_DEVICE_SIGNATURE=true"});
    Listening server = StartListening({CORVANLINK_SERVER_BIN}, env, "CORVANLINK_API_BIND_ADDR",
                                      host, SOCK_STREAM, "control plane listening");
    ASSERT_TRUE(server.process) << server.output;
    server_ = std::move(server.process);
    server_url_ = "https://" + server.addr;
    Listening edge = StartListening({CORVANLINK_EDGE_BIN}, {edge_key}, "CORVANLINK_EDGE_BIND_ADDR",
                                    host, SOCK_DGRAM, "edge discovery listening");
    ASSERT_TRUE(edge.process) << edge.output;
    edge_ = std::move(edge.process);
    edge_addr_ = edge.addr;
  }

  Device NewDevice(std::string_view name, std::string netns = "") const {
    return Device{.state = dir_.Path(std::string(name)),
                  .global = {"--server", server_url_, "--ca-file", dir_.Path("cert.pem"), "--edge",
                             edge_addr_},
                  .netns = std::move(netns)};
  }

  // Joins the device to the network and opens its session.
  void Enrol(const Device& d, std::string_view name) {
    json::value joined = d.JSON({"join", "--network", "Office", "--secret-file",
                                 dir_.Path("office.secret"), "--name", std::string(name)});
    EXPECT_EQ(str(joined, {"network", "id"}), network_id_);
    EXPECT_EQ(str(joined, {"membership", "state"}), "active");
    EXPECT_EQ(str(d.JSON({"session"}), {"deviceId"}), str(joined, {"device", "id"}));
  }

  // Checks a membership ticket with the network's published key; returns the device it names.
  static std::string VerifiedTicketHolder(const json::value& answer,
                                          const json::value& membership) {
    auto claims = client::VerifyMembershipTicket(str(membership, {"ticket"}),
                                                 str(answer, {"network", "ticketPublicKey"}),
                                                 Time::Now(), Duration::Seconds(5));
    EXPECT_TRUE(claims.ok()) << (claims.ok() ? "" : claims.error().message());
    return claims.ok() ? claims->DeviceID : "";
  }

  TempDir dir_;
  std::string network_id_;
  std::string server_url_;
  std::string edge_addr_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> edge_;
};

TEST_F(DeviceLifeTest, TwoDevicesMeetAndOneIsBlocked) {
  ASSERT_NO_FATAL_FAILURE(StartSystem("127.0.0.1"));
  Device a = NewDevice("alpha");
  Device b = NewDevice("beta");
  std::string a_id = a.Init();
  std::string b_id = b.Init();
  ASSERT_FALSE(a_id.empty());
  EXPECT_EQ(TempDir::Perm(a.state), 0700u);
  EXPECT_EQ(TempDir::Perm(a.state + "/device.key"), 0600u);
  CommandResult again = a.Run({"init"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err.rfind("corvanlink-device: init: a device key already exists", 0), 0u)
      << again.err;
  ASSERT_NO_FATAL_FAILURE(Enrol(a, "alpha"));
  ASSERT_NO_FATAL_FAILURE(Enrol(b, "beta"));
  EXPECT_EQ(TempDir::Perm(a.state + "/session.json"), 0600u);

  // The edge sees loopback here: kept, but no peer could use it, so it is not reported.
  json::value seen = a.JSON({"discover"});
  EXPECT_EQ(str(seen, {"observed"}).rfind("127.0.0.1:", 0), 0u) << str(seen, {"observed"});
  EXPECT_EQ(TempDir::Perm(a.state + "/attestation.json"), 0600u);
  json::value a_report = a.JSON({"report", "--port", "41000"});
  json::value b_report = b.JSON({"report"});
  for (const json::value& e : arr(a_report, "endpoints")) {
    EXPECT_EQ(str(e, {"source"}), "reported");
    EXPECT_TRUE(str(e, {"addr"}).ends_with(":41000")) << str(e, {"addr"});
  }

  json::value a_peers = a.JSON({"peers", network_id_});
  json::value b_peers = b.JSON({"peers", network_id_});
  ASSERT_EQ(arr(a_peers, "peers").size(), 1u);
  ASSERT_EQ(arr(b_peers, "peers").size(), 1u);
  const json::value& b_seen_by_a = arr(a_peers, "peers")[0];
  const json::value& a_seen_by_b = arr(b_peers, "peers")[0];
  EXPECT_EQ(str(b_seen_by_a, {"device", "id"}), b_id);
  EXPECT_EQ(str(a_seen_by_b, {"device", "id"}), a_id);
  EXPECT_EQ(str(b_seen_by_a, {"handshakeKey"}).size(), 43u);
  EXPECT_EQ(str(b_seen_by_a, {"handshakeKey"}), str(a_seen_by_b, {"handshakeKey"}));
  EXPECT_EQ(VerifiedTicketHolder(a_peers, b_seen_by_a.at("membership")), b_id);
  EXPECT_EQ(VerifiedTicketHolder(b_peers, a_seen_by_b.at("membership")), a_id);
  EXPECT_EQ(VerifiedTicketHolder(a_peers, a_peers.at("membership")), a_id);
  EXPECT_EQ(endpointList(b_seen_by_a.at("endpoints").as_array()),
            endpointList(arr(b_report, "endpoints")));
  EXPECT_EQ(endpointList(a_seen_by_b.at("endpoints").as_array()),
            endpointList(arr(a_report, "endpoints")));

  // The device's own view, by network name as well as by identifier.
  EXPECT_EQ(str(a.JSON({"rename", "alpha-2"}), {"device", "name"}), "alpha-2");
  EXPECT_EQ(str(a.JSON({"me"}), {"device", "name"}), "alpha-2");
  json::value listed = a.JSON({"networks"});
  ASSERT_EQ(arr(listed, "networks").size(), 1u);
  EXPECT_EQ(
      VerifiedTicketHolder(arr(listed, "networks")[0], arr(listed, "networks")[0].at("membership")),
      a_id);
  CommandResult human = b.Run({"peers", "office"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_NE(human.out.find("peer name=alpha-2 id=" + a_id), std::string::npos) << human.out;

  // b watches; a disconnects and b's next poll shows it gone.
  std::vector<std::string> watch_argv = {CORVANLINK_DEVICE_BIN, "--state", b.state, "--json"};
  watch_argv.insert(watch_argv.end(), b.global.begin(), b.global.end());
  watch_argv.insert(watch_argv.end(), {"peers", network_id_, "--watch", "--interval", "1s"});
  auto watcher = ChildProcess::Start(watch_argv, {});
  ASSERT_TRUE(watcher->WaitForLine(R"("event":"added")", Millis(15000))) << watcher->Stderr();
  EXPECT_EQ(str(a.JSON({"disconnect", network_id_}), {"membership", "ticket"}), "");
  auto gone = watcher->WaitForLine(R"("event":"removed")", Millis(15000));
  ASSERT_TRUE(gone) << watcher->Stdout() << watcher->Stderr();
  EXPECT_NE(gone->find(a_id), std::string::npos);
  watcher->Signal(SIGTERM);
  EXPECT_EQ(watcher->Wait(Millis(10000)), 0);
  EXPECT_TRUE(arr(b.JSON({"peers", network_id_}), "peers").empty());
  EXPECT_EQ(arr(a.JSON({"peers", network_id_}), "peers").size(), 0u);
  a.JSON({"connect", network_id_});
  EXPECT_EQ(arr(b.JSON({"peers", network_id_}), "peers").size(), 1u);

  // The operator blocks b: every request of b is refused, whichever step it takes.
  CommandResult blocked = Admin({"devices", "block", "-device", b_id, "-yes"});
  ASSERT_EQ(blocked.status, 0) << blocked.err;
  struct Refusal {
    std::vector<std::string> args;
    std::string step;
  } refusals[] = {
      {{"me"}, "session"},  // the stored session is refused, and so is a new one
      {{"session"}, "session"},
      {{"peers", network_id_}, "session"},
      {{"join", "--network", "office", "--secret-file", dir_.Path("office.secret")}, "join"},
  };
  const std::string hint_404 = RefusalHint(404, "", server_url_) + "\n";
  for (const auto& r : refusals) {
    CommandResult got = b.Run(r.args);
    EXPECT_EQ(got.status, 1) << r.args[0];
    EXPECT_EQ(got.err, "corvanlink-device: " + r.step + ": server answered 404\n" + hint_404)
        << r.args[0];
  }
  EXPECT_TRUE(arr(a.JSON({"peers", network_id_}), "peers").empty());

  // Mistakes of the owner's that the bare answers would hide: plain HTTP to the HTTPS server, and
  // an edge address where no edge answers.
  Device plain = a;
  const std::string host_port = server_url_.substr(std::string_view("https://").size());
  plain.global[1] = "http://" + host_port;
  CommandResult http = plain.Run({"session"});
  EXPECT_EQ(http.status, 1);
  EXPECT_EQ(http.err,
            "corvanlink-device: session: server answered 400\nhint: the server speaks "
            "HTTPS; use --server https://" +
                host_port + "\n");
  Device lost = a;
  lost.global[5] = "127.0.0.1:" + std::to_string(FreeUDPPort());
  CommandResult silent = lost.Run({"discover"});
  EXPECT_EQ(silent.status, 1);
  EXPECT_NE(silent.err.find("no answer from the edge at " + lost.global[5] + "\n" +
                            std::string(kNoEdgeAnswerHint) + "\n"),
            std::string::npos)
      << silent.err;
}

// A network namespace with a veth pair: host side 198.51.100.1, namespace side 198.51.100.2.
class Namespace {
 public:
  Namespace() : name_("cvdev" + std::to_string(::getpid())), veth_(name_ + "h") {}
  ~Namespace() {
    RunCommand({"ip", "link", "del", veth_}, Millis(10000));
    RunCommand({"ip", "netns", "del", name_}, Millis(10000));
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  // Why the namespace cannot be made, or empty when it is ready.
  std::string Create() {
    if (::geteuid() != 0) {
      return "not running as root";
    }
    std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", name_},
        {"ip", "link", "add", veth_, "type", "veth", "peer", "name", name_ + "n", "netns", name_},
        {"ip", "addr", "add", "198.51.100.1/24", "dev", veth_},
        {"ip", "link", "set", veth_, "up"},
        {"ip", "-n", name_, "addr", "add", "198.51.100.2/24", "dev", name_ + "n"},
        {"ip", "-n", name_, "link", "set", name_ + "n", "up"},
        {"ip", "-n", name_, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      CommandResult r = RunCommand(step, Millis(10000));
      if (r.status != 0) {
        return "'" + step[0] + " " + step[1] + " " + step[2] + "' failed: " + r.err;
      }
    }
    return "";
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string veth_;
};

TEST_F(DeviceLifeTest, EdgeObservesADeviceBehindAVethPair) {
  Namespace ns;
  if (std::string why = ns.Create(); !why.empty()) {
    GTEST_SKIP() << "no network namespace for the observed endpoint: " << why;
  }
  ASSERT_NO_FATAL_FAILURE(StartSystem("198.51.100.1"));
  Device far = NewDevice("far", ns.name());
  Device near = NewDevice("near");
  std::string far_id = far.Init();
  near.Init();
  ASSERT_NO_FATAL_FAILURE(Enrol(far, "far"));
  ASSERT_NO_FATAL_FAILURE(Enrol(near, "near"));

  json::value seen = far.JSON({"discover"});
  std::string observed = str(seen, {"observed"});
  EXPECT_EQ(observed.rfind("198.51.100.2:", 0), 0u) << observed;
  json::value reported = far.JSON({"report", "--no-local"});
  EXPECT_EQ(endpointList(arr(reported, "endpoints")),
            std::vector<std::string>{observed + "/observed"});

  json::value peers = near.JSON({"peers", network_id_});
  ASSERT_EQ(arr(peers, "peers").size(), 1u);
  const json::value& p = arr(peers, "peers")[0];
  EXPECT_EQ(str(p, {"device", "id"}), far_id);
  EXPECT_EQ(endpointList(p.at("endpoints").as_array()),
            std::vector<std::string>{observed + "/observed"});
}

}  // namespace
}  // namespace corvanlink::e2e
