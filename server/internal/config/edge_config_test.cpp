/*
 * Tests LoadEdgeFromEnv against controlled environments: defaults, trimming and parsing of every
 * variable, and which error wins when several are wrong. Each test starts from CleanEnvTest and
 * sets variables through SetEnv. The failure cases are table-driven. Their parse messages are
 * built from ParseDuration and strings::ParseInt64, so the expected text follows those functions'
 * own wording.
 */
#include "server/internal/config/edge_config.h"

#include <gtest/gtest.h>

#include "platform/strings.h"
#include "server/internal/config/test_env.h"

namespace corvanlink::config {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

class EdgeConfigTest : public CleanEnvTest {};

// The spaces around the path check that the loaded value is trimmed, as the first test expects.
const std::pair<std::string, std::string> kKeyFile = {"CORVANLINK_EDGE_TICKET_KEY_FILE",
                                                      " /etc/corvanlink/edge-ticket.key "};

// Setting only the key file must load, and every other field must take its default.
TEST_F(EdgeConfigTest, OnlyTheKeyFileIsRequired) {
  SetEnv({kKeyFile});
  auto c = LoadEdgeFromEnv();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->BindAddr, ":3478");
  EXPECT_EQ(c->TicketKeyFile, "/etc/corvanlink/edge-ticket.key");
  EXPECT_EQ(c->ShutdownTimeout, Duration::Seconds(10));
  EXPECT_EQ(c->IngressRateLimitWindow, Duration::Seconds(60));
  EXPECT_EQ(c->IngressRateLimitMax, 12000);
  EXPECT_EQ(c->ClientRateLimitWindow, Duration::Seconds(60));
  EXPECT_EQ(c->ClientRateLimitMax, 120);
}

// The values sit exactly on the upper bounds: 5m, 24h and 1000000 all pass. "1h30m" combines units
// into 90 minutes, and the spaces around the bind address and " 1 " are stripped.
TEST_F(EdgeConfigTest, ReadsEveryVariable) {
  SetEnv({kKeyFile,
          {"CORVANLINK_EDGE_BIND_ADDR", " [::1]:3479 "},
          {"CORVANLINK_SHUTDOWN_TIMEOUT", "5m"},
          {"CORVANLINK_EDGE_INGRESS_RATE_LIMIT_WINDOW", "24h"},
          {"CORVANLINK_EDGE_INGRESS_RATE_LIMIT_MAX", "1000000"},
          {"CORVANLINK_EDGE_CLIENT_RATE_LIMIT_WINDOW", "1h30m"},
          {"CORVANLINK_EDGE_CLIENT_RATE_LIMIT_MAX", " 1 "}});
  auto c = LoadEdgeFromEnv();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->BindAddr, "[::1]:3479");
  EXPECT_EQ(c->ShutdownTimeout, Duration::Minutes(5));
  EXPECT_EQ(c->IngressRateLimitWindow, Duration::Hours(24));
  EXPECT_EQ(c->IngressRateLimitMax, 1000000);
  EXPECT_EQ(c->ClientRateLimitWindow, Duration::Minutes(90));
  EXPECT_EQ(c->ClientRateLimitMax, 1);
}

// Each row's environment has at least one bad value, and the row checks the exact message of the
// error that is reported first.
TEST_F(EdgeConfigTest, RefusesWithTheFirstFailure) {
  const std::string bad_duration =
      "CORVANLINK_SHUTDOWN_TIMEOUT must be a duration: " + ParseDuration("abc").error().message();
  const std::string bad_integer = "CORVANLINK_EDGE_CLIENT_RATE_LIMIT_MAX must be an integer: " +
                                  strings::ParseInt64("12x").error().message();
  struct Case {
    std::string name;
    Env env;
    std::string want;
  } cases[] = {
      {"no key file", {}, "CORVANLINK_EDGE_TICKET_KEY_FILE is required"},
      {"blank key file",
       {{"CORVANLINK_EDGE_TICKET_KEY_FILE", " \t"}},
       "CORVANLINK_EDGE_TICKET_KEY_FILE is required"},
      {"bind address as a URL",
       {kKeyFile, {"CORVANLINK_EDGE_BIND_ADDR", "udp://0.0.0.0:3478"}},
       "CORVANLINK_EDGE_BIND_ADDR must be a local bind address, not a URL"},
      {"bind address by DNS name",
       {kKeyFile, {"CORVANLINK_EDGE_BIND_ADDR", "edge.example.org:3478"}},
       "CORVANLINK_EDGE_BIND_ADDR must bind to a local IP, localhost, or all interfaces; public "
       "DNS names belong in client/server URLs, not bind config"},
      {"bind address without a port",
       {kKeyFile, {"CORVANLINK_EDGE_BIND_ADDR", ":0"}},
       "CORVANLINK_EDGE_BIND_ADDR must include a port between 1 and 65535"},
      {"shutdown time-out over 5 minutes",
       {kKeyFile, {"CORVANLINK_SHUTDOWN_TIMEOUT", "6m"}},
       "CORVANLINK_SHUTDOWN_TIMEOUT must not exceed 5m0s"},
      {"zero shutdown time-out",
       {kKeyFile, {"CORVANLINK_SHUTDOWN_TIMEOUT", "0s"}},
       "CORVANLINK_SHUTDOWN_TIMEOUT must be positive"},
      {"shutdown time-out not a duration",
       {kKeyFile, {"CORVANLINK_SHUTDOWN_TIMEOUT", "abc"}},
       bad_duration},
      {"ingress window over a day",
       {kKeyFile, {"CORVANLINK_EDGE_INGRESS_RATE_LIMIT_WINDOW", "25h"}},
       "CORVANLINK_EDGE_INGRESS_RATE_LIMIT_WINDOW must not exceed 24h0m0s"},
      {"ingress maximum over a million",
       {kKeyFile, {"CORVANLINK_EDGE_INGRESS_RATE_LIMIT_MAX", "1000001"}},
       "CORVANLINK_EDGE_INGRESS_RATE_LIMIT_MAX must not exceed 1000000"},
      {"negative client window",
       {kKeyFile, {"CORVANLINK_EDGE_CLIENT_RATE_LIMIT_WINDOW", "-1s"}},
       "CORVANLINK_EDGE_CLIENT_RATE_LIMIT_WINDOW must be positive"},
      {"zero client maximum",
       {kKeyFile, {"CORVANLINK_EDGE_CLIENT_RATE_LIMIT_MAX", "0"}},
       "CORVANLINK_EDGE_CLIENT_RATE_LIMIT_MAX must be positive"},
      // Values are read before anything is validated, so a parse error wins.
      {"client maximum not an integer, no key file",
       {{"CORVANLINK_EDGE_CLIENT_RATE_LIMIT_MAX", "12x"}},
       bad_integer},
      // Validation follows the order of the fields.
      {"bad bind address and no key file",
       {{"CORVANLINK_EDGE_BIND_ADDR", "edge:x"}},
       "CORVANLINK_EDGE_BIND_ADDR must include a port between 1 and 65535"},
      {"no key file and a bad time-out",
       {{"CORVANLINK_SHUTDOWN_TIMEOUT", "6m"}},
       "CORVANLINK_EDGE_TICKET_KEY_FILE is required"},
      {"bad time-out and a bad maximum",
       {kKeyFile,
        {"CORVANLINK_SHUTDOWN_TIMEOUT", "0s"},
        {"CORVANLINK_EDGE_INGRESS_RATE_LIMIT_MAX", "0"}},
       "CORVANLINK_SHUTDOWN_TIMEOUT must be positive"},
  };
  // Each row is loaded in its own environment. For example, the "no key file and a bad time-out"
  // row expects the key-file error, because the bind address is checked first and the key file
  // comes before the limits.
  for (const auto& c : cases) {
    SetEnv(c.env);
    auto loaded = LoadEdgeFromEnv();
    // ASSERT stops the loop at the first row that loads successfully, and the row name identifies
    // which one.
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvanlink::config
