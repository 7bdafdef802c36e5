/*
 * Tests the command line and the exit behaviour of Run without a server. Table-driven cases feed
 * argument vectors and a fake environment to ParseCommandLine, then check the accepted forms field
 * by field. Rejected forms must wrap ErrUsage and carry a message that names their step. Run is
 * checked for its exit status, for the single error line prefixed by the program name and for the
 * lone version command.
 */
#include "client/cmd/corvanlink-device/cli.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "platform/version/version.h"

namespace corvanlink::device {
namespace {

// The map is moved into the lambda, so the Getenv stays valid after envOf returns; std::less<>
// lets find take the string_view key without building a string. A missing key gives nullopt, which
// the parser treats as unset.
Getenv envOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view key) -> std::optional<std::string> {
    auto it = vars.find(key);
    return it != vars.end() ? std::optional<std::string>(it->second) : std::nullopt;
  };
}

// An empty environment: every lookup is unset, so each default in cli.h applies.
const Getenv kNoEnv = envOf({});

// Each case pairs its arguments and environment with a check of only the fields that case is
// about.
TEST(CommandLineTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    Getenv env;
    std::function<void(const Invocation&)> check;
  } cases[] = {
      {{"init"},
       kNoEnv,
       [](const Invocation& i) {
         EXPECT_EQ(i.Command, "init");
         EXPECT_EQ(i.Global.StateDir, kDefaultStateDir);
         EXPECT_EQ(i.Global.Server, kDefaultServer);
         EXPECT_EQ(i.Global.Edge, kDefaultEdge);
         EXPECT_FALSE(i.Global.JSON);
       }},
      {{"me"},
       envOf({{"CORVANLINK_DEVICE_STATE", "/var/lib/dev"},
              {"CORVANLINK_DEVICE_SERVER", "https://ctl.example.net:443/"},
              {"CORVANLINK_DEVICE_EDGE", "edge.example.net:3478"},
              {"CORVANLINK_DEVICE_CA_FILE", "/etc/corvanlink/server.crt"}}),
       [](const Invocation& i) {
         EXPECT_EQ(i.Global.StateDir, "/var/lib/dev");
         EXPECT_EQ(i.Global.Server, "https://ctl.example.net:443");
         EXPECT_EQ(i.Global.Edge, "edge.example.net:3478");
         EXPECT_EQ(i.Global.CAFile, "/etc/corvanlink/server.crt");
       }},
      {{"--state=/s", "-server", "http://10.0.0.1:2053", "--ca-file", "ca.pem", "--json", "me"},
       envOf({{"CORVANLINK_DEVICE_STATE", "/ignored"}, {"CORVANLINK_DEVICE_CA_FILE", "/ignored"}}),
       [](const Invocation& i) {
         // Flags win over the environment: "/ignored" never reaches StateDir or CAFile.
         // Single-dash flags and the "--flag=value" form are both accepted.
         EXPECT_EQ(i.Global.StateDir, "/s");
         EXPECT_EQ(i.Global.Server, "http://10.0.0.1:2053");
         EXPECT_EQ(i.Global.CAFile, "ca.pem");
         EXPECT_TRUE(i.Global.JSON);
       }},
      {{"join", "--network", "office", "-secret-file=s.txt", "--name", "alpha"},
       kNoEnv,
       [](const Invocation& i) {
         // Command flags take the same forms as global ones: "--network office" and
         // "-secret-file=s.txt".
         EXPECT_EQ(i.Network, "office");
         EXPECT_EQ(i.SecretFile, "s.txt");
         EXPECT_EQ(i.Name, "alpha");
       }},
      {{"join", "--network", "office", "--secret-file", "s.txt"},
       kNoEnv,
       [](const Invocation& i) { EXPECT_FALSE(i.Name.empty()); }},
      {{"rename", "new name"}, kNoEnv, [](const Invocation& i) { EXPECT_EQ(i.Name, "new name"); }},
      {{"leave", "NID"}, kNoEnv, [](const Invocation& i) { EXPECT_EQ(i.NetworkID, "NID"); }},
      {{"report"},
       kNoEnv,
       [](const Invocation& i) {
         EXPECT_FALSE(i.NoLocal);
         // Without --port the port is kDefaultPort, 51820.
         EXPECT_EQ(i.Port, 51820);
       }},
      {{"report", "--no-local", "--port", "4000"},
       kNoEnv,
       [](const Invocation& i) {
         EXPECT_TRUE(i.NoLocal);
         EXPECT_EQ(i.Port, 4000);
       }},
      {{"peers", "NID"},
       kNoEnv,
       [](const Invocation& i) {
         EXPECT_FALSE(i.Watch);
         // Without --interval the watch period is kDefaultInterval, 15 seconds.
         EXPECT_EQ(i.Interval, Duration::Seconds(15));
       }},
      // Flags after the network identifier, as the usage line shows them.
      {{"peers", "NID", "--watch", "--interval", "2s"},
       kNoEnv,
       [](const Invocation& i) {
         EXPECT_EQ(i.NetworkID, "NID");
         EXPECT_TRUE(i.Watch);
         EXPECT_EQ(i.Interval, Duration::Seconds(2));
       }},
      {{"peers", "--watch", "NID"}, kNoEnv, [](const Invocation& i) { EXPECT_TRUE(i.Watch); }},
      {{"--help"}, kNoEnv, [](const Invocation& i) { EXPECT_EQ(i.Command, "help"); }},
      {{"help"}, kNoEnv, [](const Invocation& i) { EXPECT_EQ(i.Command, "help"); }},
  };
  for (const auto& c : cases) {
    auto inv = ParseCommandLine(c.args, c.env);
    // ASSERT stops at the first case that fails to parse, and the message names its first
    // argument.
    ASSERT_TRUE(inv.ok()) << c.args[0] << ": " << inv.error().message();
    c.check(*inv);
  }
}

// Messages are compared in full, so each must begin with the step it belongs to: "usage" for
// global faults, the command name for command faults.
TEST(CommandLineTest, UsageErrorsNameTheStep) {
  // Four server URLs share this message: a path with or without a trailing "/", a query and a
  // fragment.
  const std::string kServerHasMore = "usage: --server must not have a path, query or fragment";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "usage: a command is required"},
      {{"fly"}, "usage: unknown command fly"},
      {{"--bogus", "me"}, "usage: flag provided but not defined: -bogus"},
      {{"--server", "ctl.example.net", "me"}, "usage: --server must be an http:// or https:// URL"},
      {{"--server", "https://127.0.0.1:2053/api", "me"}, kServerHasMore},
      {{"--server", "https://127.0.0.1:2053/api/", "me"}, kServerHasMore},
      {{"--server", "http://ctl.example.net?x=1", "me"}, kServerHasMore},
      {{"--server", "http://ctl.example.net:2053#top", "me"}, kServerHasMore},
      {{"init", "extra"}, "init: unexpected argument extra"},
      {{"join", "--secret-file", "s"}, "join: --network is required"},
      {{"join", "--network", "office"}, "join: --secret-file is required"},
      {{"rename"}, "rename: NAME is required"},
      {{"connect", "a", "b"}, "connect: unexpected argument b"},
      {{"peers"}, "peers: NETWORK_ID is required"},
      {{"peers", "NID", "--interval", "soon"},
       "peers: --interval: " + ParseDuration("soon").error().message()},
      {{"peers", "NID", "--interval", "500ms"}, "peers: --interval must be at least 1s"},
      {{"report", "--port", "0"}, "report: --port must be 1 to 65535"},
      {{"report", "--port", "65536"}, "report: --port must be 1 to 65535"},
      {{"me", "--watch"}, "me: flag provided but not defined: -watch"},
  };
  for (const auto& c : cases) {
    auto inv = ParseCommandLine(c.args, kNoEnv);
    ASSERT_FALSE(inv.ok()) << c.want;
    // errors::Is checks that the error chain reaches ErrUsage, which is what makes Run exit with
    // 2.
    EXPECT_TRUE(errors::Is(inv.error(), ErrUsage)) << c.want;
    EXPECT_EQ(inv.error().message(), c.want);
  }
}

// The third case gives a state directory that does not exist, so me fails on loading the key,
// before any request, with status 1.
TEST(CommandLineTest, ExitStatusesAndTheErrorLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_prefix;
  } cases[] = {
      {{"help"}, 0, ""},
      {{"fly"}, 2, "corvanlink-device: usage: unknown command fly\n"},
      {{"--state", "/nonexistent/corvanlink-device-test", "me"},
       1,
       "corvanlink-device: me: no device key; run corvanlink-device init first\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(device::Run(c.args, kNoEnv, out, err), c.status) << c.err_prefix;
    EXPECT_EQ(err.str(), c.err_prefix);
    // Standard output is checked only on success, where help must print exactly UsageText.
    if (c.status == 0) {
      EXPECT_EQ(out.str(), UsageText());
    }
  }
}

// version is accepted only as the sole argument; with a global flag in front of it, it is an
// unknown command with exit status 2.
TEST(CommandLineTest, VersionIsTheServersLine) {
  std::ostringstream out, err;
  EXPECT_EQ(device::Run({"version"}, kNoEnv, out, err), 0);
  EXPECT_EQ(out.str(), version::String() + "\n");
  EXPECT_EQ(err.str(), "");
  // With anything else it is an unknown command, as for the server.
  std::ostringstream out2, err2;
  EXPECT_EQ(device::Run({"--json", "version"}, kNoEnv, out2, err2), 2);
  EXPECT_EQ(err2.str(), "corvanlink-device: usage: unknown command version\n");
}

}  // namespace
}  // namespace corvanlink::device
