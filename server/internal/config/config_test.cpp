/*
 * Tests the environment loaders, Validate and the value helpers through table-driven cases.
 * ConfigTest runs on the CleanEnvTest fixture and sets variables through SetEnv, with each case
 * giving its whole environment; errorText renders a Status as "ok" or as its message. Accepted
 * cases check fields of the loaded Config. Refused cases compare the exact first error message,
 * which makes the order of reads and checks in config.cpp part of what is tested.
 */
#include "server/internal/config/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "server/internal/config/test_env.h"

namespace corvanlink::config {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

class ConfigTest : public CleanEnvTest {};

Env plus(Env base, const Env& extra) {
  // Appends extra after base. When a key appears in both, the later pair takes effect, as the "
  // store.db " case shows by overriding the secure store path.
  base.insert(base.end(), extra.begin(), extra.end());
  return base;
}

TEST_F(ConfigTest, InsecureModeAloneGivesEveryDefault) {
  // " Yes " tests trimming and letter case in one value; with nothing else set, every field must
  // come out at its default.
  SetEnv({{"CORVANLINK_SERVER_ALLOW_INSECURE", " Yes "}});
  auto c = LoadFromEnv();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->APIBindAddr, ":2053");
  EXPECT_EQ(c->TLSCertFile, "");
  EXPECT_EQ(c->TLSKeyFile, "");
  EXPECT_TRUE(c->AllowInsecureDev);
  // The backend defaults to sqlite, so insecure mode picks the .db store path.
  EXPECT_EQ(c->StorePath, ".run/corvanlink-server.db");
  EXPECT_EQ(c->StoreBackend, "sqlite");
  EXPECT_EQ(c->MaxHeaderBytes, 16384);
  EXPECT_EQ(c->MaxBodyBytes, 65536);
  EXPECT_EQ(c->APIMaxConnections, 1024);
  EXPECT_EQ(c->APIMaxInFlightRequests, 256);
  EXPECT_EQ(c->APIHTTP2MaxStreams, 32);
  EXPECT_EQ(c->SessionTTL, Duration::Minutes(15));
  EXPECT_EQ(c->ShutdownTimeout, Duration::Seconds(10));
  EXPECT_EQ(c->ReadHeaderTimeout, Duration::Seconds(5));
  EXPECT_EQ(c->ReadTimeout, Duration::Seconds(15));
  EXPECT_EQ(c->WriteTimeout, Duration::Seconds(15));
  EXPECT_EQ(c->IdleTimeout, Duration::Seconds(60));
  EXPECT_EQ(c->APIIngressRateLimitWindow, Duration::Seconds(60));
  EXPECT_EQ(c->APIIngressRateLimitMax, 12000);
  EXPECT_EQ(c->APIDeviceRateLimitWindow, Duration::Seconds(60));
  EXPECT_EQ(c->APIDeviceRateLimitMax, 120);
  EXPECT_EQ(c->APIAuthRateLimitWindow, Duration::Seconds(60));
  EXPECT_EQ(c->APIAuthRateLimitMax, 20);
  // These capacities are the control:: defaults that LoadFromEnv passes as fallbacks, so a change
  // to those constants shows up here.
  EXPECT_EQ(c->APISessionCapacity, 262144);
  EXPECT_EQ(c->APIReplayCapacity, 4194304);
  EXPECT_EQ(c->APIIngressRateLimitKeys, 262144);
  EXPECT_EQ(c->APIDeviceRateLimitKeys, 1048576);
  EXPECT_EQ(c->APIDeviceRateLimitGlobalMax, 6000000);
  EXPECT_EQ(c->APIAuthRateLimitKeys, 262144);
  EXPECT_EQ(c->APIAuthRateLimitGlobalMax, 1000000);
  EXPECT_FALSE(c->TrustProxyHeaders);
  EXPECT_TRUE(c->TrustedProxyCIDRs.empty());
  EXPECT_EQ(c->APIClientIPHeader, "X-Forwarded-For");
  // The key files are derived beside the derived insecure store, hence the .run directory.
  EXPECT_EQ(c->TicketKeyFile, ".run/membership-ticket.key");
  EXPECT_EQ(c->TicketTTL, Duration::Minutes(10));
  EXPECT_EQ(c->EdgeTicketKeyFile, ".run/edge-ticket.key");
  // The default range after Validate has normalised it.
  EXPECT_EQ(c->DefaultVirtualIPv4CIDR, "10.253.0.0/16");
}

TEST_F(ConfigTest, LoadFromEnvAccepts) {
  // The least that secure mode accepts: a store path plus both TLS files. with() layers each
  // case's extras on top.
  const Env secure = {{"CORVANLINK_STORE_PATH", "/var/lib/corvanlink/store.db"},
                      {"CORVANLINK_SERVER_TLS_CERT", "cert.pem"},
                      {"CORVANLINK_SERVER_TLS_KEY", "key.pem"}};
  auto with = [&](const Env& extra) { return plus(secure, extra); };
  struct Case {
    std::string name;
    Env env;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"tls files and a store path suffice", secure,
       [](const Config& c) {
         EXPECT_FALSE(c.AllowInsecureDev);
         EXPECT_EQ(c.TLSCertFile, "cert.pem");
         // Key files go beside an absolute store directory when none are given.
         EXPECT_EQ(c.TicketKeyFile, "/var/lib/corvanlink/membership-ticket.key");
         EXPECT_EQ(c.EdgeTicketKeyFile, "/var/lib/corvanlink/edge-ticket.key");
         EXPECT_FALSE(c.APIJoinRequireDeviceSignature);
       }},
      {"joins that must carry the device signature",
       with({{"CORVANLINK_API_JOIN_REQUIRE_DEVICE_SIGNATURE", " TRUE "}}),
       [](const Config& c) { EXPECT_TRUE(c.APIJoinRequireDeviceSignature); }},
      {"backend in capitals, insecure, no path",
       {{"CORVANLINK_SERVER_ALLOW_INSECURE", "1"}, {"CORVANLINK_STORE_BACKEND", "JSON"}},
       [](const Config& c) {
         // The backend is lower-cased before the insecure path is chosen, so the json store path
         // is used.
         EXPECT_EQ(c.StoreBackend, "json");
         EXPECT_EQ(c.StorePath, ".run/corvanlink-server-store.json");
         EXPECT_EQ(c.TicketKeyFile, ".run/membership-ticket.key");
       }},
      {"store path without a directory", with({{"CORVANLINK_STORE_PATH", " store.db "}}),
       [](const Config& c) {
         // getenv trimmed the path; with no directory part, the key files become bare file names.
         EXPECT_EQ(c.StorePath, "store.db");
         EXPECT_EQ(c.TicketKeyFile, "membership-ticket.key");
         EXPECT_EQ(c.EdgeTicketKeyFile, "edge-ticket.key");
       }},
      {"key files beside a store path in a relative directory",
       with({{"CORVANLINK_STORE_PATH", "./data//store.db"}}),
       [](const Config& c) { EXPECT_EQ(c.TicketKeyFile, "data/membership-ticket.key"); }},
      {"explicit key files are kept",
       with({{"CORVANLINK_TICKET_KEY_FILE", " /k/t.key "},
             {"CORVANLINK_EDGE_TICKET_KEY_FILE", "/k/e.key"}}),
       [](const Config& c) {
         // Explicit key files are trimmed and kept instead of being derived.
         EXPECT_EQ(c.TicketKeyFile, "/k/t.key");
         EXPECT_EQ(c.EdgeTicketKeyFile, "/k/e.key");
       }},
      {"default range is normalised",
       with({{"CORVANLINK_DEFAULT_VIRTUAL_IPV4_CIDR", " 10.20.30.40/16 "}}),
       [](const Config& c) { EXPECT_EQ(c.DefaultVirtualIPv4CIDR, "10.20.0.0/16"); }},
      {"ticket TTL at its lower bound", with({{"CORVANLINK_MEMBERSHIP_TICKET_TTL", "30s"}}),
       [](const Config& c) { EXPECT_EQ(c.TicketTTL, Duration::Seconds(30)); }},
      {"ticket TTL at its upper bound", with({{"CORVANLINK_MEMBERSHIP_TICKET_TTL", "10m"}}),
       [](const Config& c) { EXPECT_EQ(c.TicketTTL, Duration::Minutes(10)); }},
      {"limits at their bounds",
       with({{"CORVANLINK_MAX_HEADER_BYTES", "4096"},
             {"CORVANLINK_MAX_BODY_BYTES", "1048576"},
             {"CORVANLINK_SESSION_TTL", "24h"},
             {"CORVANLINK_IDLE_TIMEOUT", "1ns"},
             {"CORVANLINK_API_AUTH_RATE_LIMIT_MAX", "1000000"},
             {"CORVANLINK_API_REPLAY_CAPACITY", "268435456"},
             {"CORVANLINK_API_SESSION_CAPACITY", "1"},
             {"CORVANLINK_API_DEVICE_RATE_LIMIT_KEYS", "67108864"},
             {"CORVANLINK_API_AUTH_RATE_LIMIT_GLOBAL_MAX", "1000000000000"}}),
       [](const Config& c) {
         // Each value equals its inclusive upper bound, or the lower bound 1: 268435456 is 1 <<
         // 28, and 67108864 is 1 << 26.
         EXPECT_EQ(c.APIReplayCapacity, 268435456);
         EXPECT_EQ(c.APISessionCapacity, 1);
         EXPECT_EQ(c.APIDeviceRateLimitKeys, 67108864);
         EXPECT_EQ(c.APIAuthRateLimitGlobalMax, 1000000000000);
         EXPECT_EQ(c.MaxHeaderBytes, 4096);
         EXPECT_EQ(c.MaxBodyBytes, 1048576);
         EXPECT_EQ(c.SessionTTL, Duration::Hours(24));
         // "1ns" parses to Duration(1), the smallest positive duration, and passes the positivity
         // check.
         EXPECT_EQ(c.IdleTimeout, Duration(1));
         EXPECT_EQ(c.APIAuthRateLimitMax, 1000000);
       }},
      {"trusted proxies: blanks skipped, host bits cleared",
       with({{"CORVANLINK_TRUST_PROXY_HEADERS", "on"},
             {"CORVANLINK_TRUSTED_PROXY_CIDRS", "10.0.0.1/8, ,fd00::1/8"}}),
       [](const Config& c) {
         EXPECT_TRUE(c.TrustProxyHeaders);
         // The blank middle item is skipped rather than refused.
         ASSERT_EQ(c.TrustedProxyCIDRs.size(), 2u);
         EXPECT_EQ(c.TrustedProxyCIDRs[0].String(), "10.0.0.0/8");
         // IPv6 prefixes are masked as well.
         EXPECT_EQ(c.TrustedProxyCIDRs[1].String(), "fd00::/8");
       }},
      {"client address header trimmed",
       with({{"CORVANLINK_API_CLIENT_IP_HEADER", " CF-Connecting-IP "}}),
       [](const Config& c) { EXPECT_EQ(c.APIClientIPHeader, "CF-Connecting-IP"); }},
  };
  for (const auto& c : cases) {
    // Names the failing case in assertion output, since the table shares one loop.
    SCOPED_TRACE(c.name);
    SetEnv(c.env);
    auto config = LoadFromEnv();
    ASSERT_TRUE(config) << config.error().message();
    c.check(*config);
  }
}

TEST_F(ConfigTest, LoadFromEnvRefuses) {
  // The first three cases drop this base, so secure-mode rules fire in Validate's order: store
  // path, then certificate, then key.
  const Env insecure = {{"CORVANLINK_SERVER_ALLOW_INSECURE", "true"}};
  // with() keeps insecure mode on, so the store-path and TLS rules stay quiet and the case's own
  // variable decides the error.
  auto with = [&](const Env& extra) { return plus(insecure, extra); };
  struct Case {
    Env env;
    // The complete message, compared exactly, so a change to any wording or to the order of checks
    // fails here.
    std::string want;
  } cases[] = {
      // The default bind address passes, so the store path is the first failure.
      {{}, "CORVANLINK_STORE_PATH is required unless CORVANLINK_SERVER_ALLOW_INSECURE=1"},
      {{{"CORVANLINK_STORE_PATH", "s.db"}},
       "CORVANLINK_SERVER_TLS_CERT is required unless CORVANLINK_SERVER_ALLOW_INSECURE=1"},
      {{{"CORVANLINK_STORE_PATH", "s.db"}, {"CORVANLINK_SERVER_TLS_CERT", "c.pem"}},
       "CORVANLINK_SERVER_TLS_KEY is required unless CORVANLINK_SERVER_ALLOW_INSECURE=1"},
      {{{"CORVANLINK_SERVER_ALLOW_INSECURE", "t"}},
       "CORVANLINK_SERVER_ALLOW_INSECURE must be a boolean"},
      {with({{"CORVANLINK_STORE_BACKEND", "mysql"}}),
       "CORVANLINK_STORE_BACKEND must be json or sqlite"},
      {with({{"CORVANLINK_DEFAULT_VIRTUAL_IPV4_CIDR", "192.168.1.0/24"}}),
       "CORVANLINK_DEFAULT_VIRTUAL_IPV4_CIDR is invalid"},
      {with({{"CORVANLINK_API_BIND_ADDR", "example.org:443"}}),
       "CORVANLINK_API_BIND_ADDR must bind to a local IP, localhost, or all interfaces; public "
       "DNS names belong in client/server URLs, not bind config"},
      {with({{"CORVANLINK_MAX_HEADER_BYTES", "4095"}}),
       "CORVANLINK_MAX_HEADER_BYTES must be between 4096 and 65536"},
      {with({{"CORVANLINK_MAX_HEADER_BYTES", "65537"}}),
       "CORVANLINK_MAX_HEADER_BYTES must be between 4096 and 65536"},
      {with({{"CORVANLINK_MAX_HEADER_BYTES", "16k"}}),
       "CORVANLINK_MAX_HEADER_BYTES must be an integer: parsing \"16k\": invalid syntax"},
      {with({{"CORVANLINK_MAX_BODY_BYTES", "1048577"}}),
       "CORVANLINK_MAX_BODY_BYTES must not exceed 1048576"},
      {with({{"CORVANLINK_API_MAX_CONNECTIONS", "-1"}}),
       "CORVANLINK_API_MAX_CONNECTIONS must be positive"},
      {with({{"CORVANLINK_SESSION_TTL", "0s"}}), "CORVANLINK_SESSION_TTL must be positive"},
      {with({{"CORVANLINK_SESSION_TTL", "25h"}}), "CORVANLINK_SESSION_TTL must not exceed 24h0m0s"},
      {with({{"CORVANLINK_SHUTDOWN_TIMEOUT", "301s"}}),
       "CORVANLINK_SHUTDOWN_TIMEOUT must not exceed 5m0s"},
      {with({{"CORVANLINK_READ_HEADER_TIMEOUT", "31s"}}),
       "CORVANLINK_READ_HEADER_TIMEOUT must not exceed 30s"},
      {with({{"CORVANLINK_IDLE_TIMEOUT", "11m"}}), "CORVANLINK_IDLE_TIMEOUT must not exceed 10m0s"},
      {with({{"CORVANLINK_READ_TIMEOUT", "15"}}),
       "CORVANLINK_READ_TIMEOUT must be a duration: time: missing unit in duration \"15\""},
      {with({{"CORVANLINK_API_DEVICE_RATE_LIMIT_MAX", "0"}}),
       "CORVANLINK_API_DEVICE_RATE_LIMIT_MAX must be positive"},
      {with({{"CORVANLINK_API_REPLAY_CAPACITY", "268435457"}}),
       "CORVANLINK_API_REPLAY_CAPACITY must not exceed 268435456"},
      {with({{"CORVANLINK_API_SESSION_CAPACITY", "0"}}),
       "CORVANLINK_API_SESSION_CAPACITY must be positive"},
      {with({{"CORVANLINK_API_INGRESS_RATE_LIMIT_KEYS", "67108865"}}),
       "CORVANLINK_API_INGRESS_RATE_LIMIT_KEYS must not exceed 67108864"},
      {with({{"CORVANLINK_API_DEVICE_RATE_LIMIT_KEYS", "-5"}}),
       "CORVANLINK_API_DEVICE_RATE_LIMIT_KEYS must be positive"},
      {with({{"CORVANLINK_API_DEVICE_RATE_LIMIT_GLOBAL_MAX", "1000000000001"}}),
       "CORVANLINK_API_DEVICE_RATE_LIMIT_GLOBAL_MAX must not exceed 1000000000000"},
      {with({{"CORVANLINK_API_AUTH_RATE_LIMIT_KEYS", "0"}}),
       "CORVANLINK_API_AUTH_RATE_LIMIT_KEYS must be positive"},
      {with({{"CORVANLINK_API_AUTH_RATE_LIMIT_GLOBAL_MAX", "many"}}),
       "CORVANLINK_API_AUTH_RATE_LIMIT_GLOBAL_MAX must be an integer: parsing \"many\": invalid "
       "syntax"},
      {with({{"CORVANLINK_MEMBERSHIP_TICKET_TTL", "29s"}}),
       "CORVANLINK_MEMBERSHIP_TICKET_TTL must be between 30s and 10m"},
      {with({{"CORVANLINK_MEMBERSHIP_TICKET_TTL", "601s"}}),
       "CORVANLINK_MEMBERSHIP_TICKET_TTL must be between 30s and 10m"},
      {with({{"CORVANLINK_TRUST_PROXY_HEADERS", "yes"}}),
       "CORVANLINK_TRUSTED_PROXY_CIDRS is required when CORVANLINK_TRUST_PROXY_HEADERS=1"},
      {with({{"CORVANLINK_TRUSTED_PROXY_CIDRS", " , ,"}}),
       "CORVANLINK_TRUSTED_PROXY_CIDRS must contain at least one CIDR"},
      {with({{"CORVANLINK_TRUSTED_PROXY_CIDRS", "10.0.0.0/8,10.0.0.1"}}),
       "CORVANLINK_TRUSTED_PROXY_CIDRS contains an invalid CIDR \"10.0.0.1\""},
      {with({{"CORVANLINK_API_CLIENT_IP_HEADER", "X-Forwarded-For:"}}),
       "CORVANLINK_API_CLIENT_IP_HEADER must be an HTTP header name"},
      {with({{"CORVANLINK_API_CLIENT_IP_HEADER", "X Real IP"}}),
       "CORVANLINK_API_CLIENT_IP_HEADER must be an HTTP header name"},
      // Reading order: booleans, proxy list, integers, durations, then validation.
      {with({{"CORVANLINK_TRUST_PROXY_HEADERS", "maybe"}, {"CORVANLINK_TRUSTED_PROXY_CIDRS", "x"}}),
       "CORVANLINK_TRUST_PROXY_HEADERS must be a boolean"},
      {with({{"CORVANLINK_API_JOIN_REQUIRE_DEVICE_SIGNATURE", "required"},
             {"CORVANLINK_TRUSTED_PROXY_CIDRS", "x"}}),
       "CORVANLINK_API_JOIN_REQUIRE_DEVICE_SIGNATURE must be a boolean"},
      {with({{"CORVANLINK_MAX_HEADER_BYTES", "x"}, {"CORVANLINK_TRUSTED_PROXY_CIDRS", "x"}}),
       "CORVANLINK_TRUSTED_PROXY_CIDRS contains an invalid CIDR \"x\""},
      {with({{"CORVANLINK_MAX_HEADER_BYTES", "x"}, {"CORVANLINK_SESSION_TTL", "x"}}),
       "CORVANLINK_MAX_HEADER_BYTES must be an integer: parsing \"x\": invalid syntax"},
      {with({{"CORVANLINK_API_AUTH_RATE_LIMIT_WINDOW", "x"},
             {"CORVANLINK_API_DEVICE_RATE_LIMIT_MAX", "x"}}),
       "CORVANLINK_API_DEVICE_RATE_LIMIT_MAX must be an integer: parsing \"x\": invalid syntax"},
      {with({{"CORVANLINK_MEMBERSHIP_TICKET_TTL", "x"}, {"CORVANLINK_API_BIND_ADDR", "x"}}),
       "CORVANLINK_MEMBERSHIP_TICKET_TTL must be a duration: time: invalid duration \"x\""},
      {with({{"CORVANLINK_API_BIND_ADDR", "x"}, {"CORVANLINK_STORE_BACKEND", "x"}}),
       "CORVANLINK_API_BIND_ADDR must be a local bind address with a port, for example :2053, "
       "0.0.0.0:2053, 127.0.0.1:2053, or [::]:2053"},
      {with({{"CORVANLINK_API_AUTH_RATE_LIMIT_MAX", "0"}, {"CORVANLINK_MAX_BODY_BYTES", "0"}}),
       "CORVANLINK_MAX_BODY_BYTES must be positive"},
  };
  // In the ordering cases, the proxy list beats a bad header size because it is read first, and
  // the device max beats the auth window the same way. A bad ticket TTL beats a bad bind address
  // because reads end before Validate, and the bind address beats the backend because Validate
  // checks it first.
  for (const auto& c : cases) {
    SetEnv(c.env);
    // The neighbouring values probe bounds from just outside: 4095 and 65537 for header bytes, 29s
    // and 601s for the ticket TTL, and 268435457 and 67108865 for the capacities.
    auto config = LoadFromEnv();
    // Stops at the first case that loads, printing the error that was expected.
    ASSERT_FALSE(config) << c.want;
    EXPECT_EQ(config.error().message(), c.want);
  }
}

TEST_F(ConfigTest, ValidateLeavesTheRecordUnchangedOnFailure) {
  SetEnv({{"CORVANLINK_SERVER_ALLOW_INSECURE", "1"}});
  // Starts from a valid insecure config; the lines below blank the derived fields and then turn on
  // a rule that fails.
  auto loaded = LoadFromEnv();
  ASSERT_TRUE(loaded);
  Config c = *loaded;
  c.StorePath = "";
  c.TicketKeyFile = "";
  c.DefaultVirtualIPv4CIDR = "10.1.2.3/16";
  c.TrustProxyHeaders = true;
  // Validate derives the store path, key file and range before it reaches the proxy rule, yet none
  // of that reaches c because it worked on a copy.
  EXPECT_EQ(errorText(c.Validate()),
            "CORVANLINK_TRUSTED_PROXY_CIDRS is required when CORVANLINK_TRUST_PROXY_HEADERS=1");
  EXPECT_EQ(c.StorePath, "");
  EXPECT_EQ(c.TicketKeyFile, "");
  EXPECT_EQ(c.DefaultVirtualIPv4CIDR, "10.1.2.3/16");

  c.TrustProxyHeaders = false;
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c.StorePath, ".run/corvanlink-server.db");
  EXPECT_EQ(c.TicketKeyFile, ".run/membership-ticket.key");
  EXPECT_EQ(c.DefaultVirtualIPv4CIDR, "10.1.0.0/16");
}

TEST_F(ConfigTest, LoadStoreFromEnv) {
  struct Case {
    Env env;
    // Joins a success into one string so that successes and errors compare the same way.
    std::string want;  // "path backend range" or the error
  } cases[] = {
      {{}, "CORVANLINK_STORE_PATH is required"},
      // Only the store variables are read.
      {{{"CORVANLINK_STORE_PATH", " /s.db "}, {"CORVANLINK_API_BIND_ADDR", "example.org:1"}},
       "/s.db sqlite 10.253.0.0/16"},
      {{{"CORVANLINK_SERVER_ALLOW_INSECURE", "on"}},
       ".run/corvanlink-server.db sqlite 10.253.0.0/16"},
      {{{"CORVANLINK_SERVER_ALLOW_INSECURE", "1"},
        {"CORVANLINK_STORE_BACKEND", " Json "},
        {"CORVANLINK_DEFAULT_VIRTUAL_IPV4_CIDR", "172.16.5.9/24"}},
       ".run/corvanlink-server-store.json json 172.16.5.0/24"},
      {{{"CORVANLINK_SERVER_ALLOW_INSECURE", "enable"}},
       "CORVANLINK_SERVER_ALLOW_INSECURE must be a boolean"},
      {{{"CORVANLINK_STORE_PATH", "s"}, {"CORVANLINK_STORE_BACKEND", "memory"}},
       "CORVANLINK_STORE_BACKEND must be json or sqlite"},
      {{{"CORVANLINK_STORE_PATH", "s"}, {"CORVANLINK_DEFAULT_VIRTUAL_IPV4_CIDR", "10.0.0.0/25"}},
       "CORVANLINK_DEFAULT_VIRTUAL_IPV4_CIDR is invalid"},
  };
  // With no variables, the error is the shorter store-path message without the insecure hint. The
  // bind address in the second case is never read, and "enable", "memory" and a /25 range are each
  // refused.
  for (const auto& c : cases) {
    SetEnv(c.env);
    auto s = LoadStoreFromEnv();
    // Formats success as "path backend range" so one string comparison covers both outcomes.
    std::string got = s ? s->StorePath + " " + s->StoreBackend + " " + s->DefaultVirtualIPv4CIDR
                        : s.error().message();
    EXPECT_EQ(got, c.want);
  }
}

TEST(ValidateBindAddrTest, Table) {
  // Each expected text is the tail that follows the key "BIND " in the message.
  const std::string kPort = "must include a port between 1 and 65535";
  const std::string kNoPort =
      "must be a local bind address with a port, for example :2053, 0.0.0.0:2053, "
      "127.0.0.1:2053, or [::]:2053";
  const std::string kURL = "must be a local bind address, not a URL";
  const std::string kDNS =
      "must bind to a local IP, localhost, or all interfaces; public DNS names belong in "
      "client/server URLs, not bind config";
  struct Case {
    std::string in;
    std::string want;  // "" when accepted
  } cases[] = {
      {":2053", ""},
      {" 0.0.0.0:2053 ", ""},
      {"203.0.113.7:2053", ""},
      {"[::1]:2053", ""},
      {"[::]:1", ""},
      {"[fe80::1%eth0]:65535", ""},
      {"LOCALHOST:8080", ""},
      {"", "is required"},
      {" \t", "is required"},
      {"https://host:2053", kURL},
      {"host:2053/x", kURL},
      {"host:2053?x", kURL},
      {"host:2053#x", kURL},
      {"2053", kNoPort},
      {"::1:2053", kNoPort},
      {"[::1]", kNoPort},
      {":0", kPort},
      {":65536", kPort},
      {":-1", kPort},
      {"127.0.0.1:", kPort},
      {"127.0.0.1:http", kPort},
      {"example.org:443", kDNS},
      {"localhost.:80", kDNS},
      {"10.0.0.256:80", kDNS},
  };
  for (const auto& c : cases) {
    // errorText gives "ok" on success; otherwise the key "BIND" followed by the tail.
    std::string want = c.want.empty() ? "ok" : "BIND " + c.want;
    EXPECT_EQ(errorText(validateBindAddr("BIND", c.in)), want) << c.in;
  }
}

TEST(ValidatePositiveTest, IntegersAndDurations) {
  struct IntCase {
    int64_t value;
    std::string want;
  } ints[] = {{1, "ok"},
              {300, "ok"},
              {301, "K must not exceed 300"},
              {0, "K must be positive"},
              {INT64_MIN, "K must be positive"}};
  for (const auto& c : ints) {
    // 301 is one above the maximum of 300; INT64_MIN shows that the sign test runs before the
    // bound.
    EXPECT_EQ(errorText(validatePositiveInt64("K", c.value, 300)), c.want) << c.value;
  }
  struct DurationCase {
    Duration value;
    Duration max;
    std::string want;
  } durations[] = {
      {Duration(1), Duration::Minutes(5), "ok"},
      {Duration::Minutes(5), Duration::Minutes(5), "ok"},
      {Duration::Minutes(5) + Duration(1), Duration::Minutes(5), "K must not exceed 5m0s"},
      {Duration::Hours(25), Duration::Hours(24), "K must not exceed 24h0m0s"},
      {Duration::Minutes(1), Duration::Seconds(30), "K must not exceed 30s"},
      {Duration(), Duration::Minutes(5), "K must be positive"},
      {Duration(INT64_MIN), Duration::Minutes(5), "K must be positive"}};
  for (const auto& c : durations) {
    // One nanosecond over five minutes is already refused, and the limit is printed by
    // Duration::String, e.g. "5m0s" and "24h0m0s".
    EXPECT_EQ(errorText(validatePositiveDuration("K", c.value, c.max)), c.want) << c.value.String();
  }
}

TEST_F(ConfigTest, ValueHelpers) {
  SetEnv({{"CORVANLINK_T", " \t text \n"}, {"CORVANLINK_BLANK", " \xC2\xA0 "}});
  // Tabs, spaces and the newline around the value are trimmed away.
  EXPECT_EQ(getenv("CORVANLINK_T", "fb"), "text");
  // A value that trims to nothing acts exactly like an unset one.
  EXPECT_EQ(getenv("CORVANLINK_BLANK", "fb"), "fb");
  EXPECT_EQ(getenv("CORVANLINK_UNSET", "fb"), "fb");

  struct BoolCase {
    std::string in;
    std::optional<bool> want;  // nullopt: refused
  } bools[] = {{"1", true},      {"TRUE", true}, {"Yes", true},  {" on ", true}, {"0", false},
               {"False", false}, {"NO", false},  {"off", false}, {"t", {}},      {"y", {}},
               {"enable", {}},   {"2", {}},      {"tru e", {}},  {"yes!", {}}};
  for (const auto& c : bools) {
    SetEnv({{"CORVANLINK_B", c.in}});
    // The opposite fallback shows that the text, not the fallback, decided.
    auto r = getenvBool("CORVANLINK_B", !c.want.value_or(false));
    if (c.want) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), "CORVANLINK_B must be a boolean");
    }
  }
  // Blank falls back to either fallback, true or false.
  SetEnv({{"CORVANLINK_B", " "}});
  EXPECT_TRUE(*getenvBool("CORVANLINK_B", true));
  EXPECT_FALSE(*getenvBool("CORVANLINK_B", false));

  // 9223372036854775808 is one above INT64_MAX, so parsing fails with out of range rather than
  // wrapping.
  SetEnv({{"CORVANLINK_I", " -42 "}, {"CORVANLINK_BIG", "9223372036854775808"}});
  EXPECT_EQ(*getenvInt64("CORVANLINK_I", 7), -42);
  EXPECT_EQ(*getenvInt64("CORVANLINK_UNSET", 7), 7);
  auto big = getenvInt64("CORVANLINK_BIG", 7);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "CORVANLINK_BIG must be an integer: parsing \"9223372036854775808\": value out of "
            "range");

  SetEnv({{"CORVANLINK_D", "1h30m"}, {"CORVANLINK_ZERO", "0"}, {"CORVANLINK_BAD", "1x"}});
  EXPECT_EQ(*getenvDuration("CORVANLINK_D", Duration()), Duration::Minutes(90));
  // "0" needs no unit and gives zero, not the fallback; refusing zero is left to
  // validatePositiveDuration.
  EXPECT_EQ(*getenvDuration("CORVANLINK_ZERO", Duration(5)), Duration());
  EXPECT_EQ(*getenvDuration("CORVANLINK_UNSET", Duration(5)), Duration(5));
  auto bad = getenvDuration("CORVANLINK_BAD", Duration());
  ASSERT_FALSE(bad);
  // Only the key prefix is checked, so the parser's own wording is free to differ.
  EXPECT_EQ(bad.error().message().rfind("CORVANLINK_BAD must be a duration: ", 0), 0u);

  SetEnv({{"CORVANLINK_P", "  "}});
  // Whitespace only gives an empty list and success, unlike " , ," which the loader refuses.
  auto none = getenvPrefixes("CORVANLINK_P");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  SetEnv({{"CORVANLINK_P", "fe80::1%eth0/64"}});
  auto zoned = getenvPrefixes("CORVANLINK_P");
  ASSERT_FALSE(zoned);
  // ParsePrefix refuses an address with a zone, and the message quotes the trimmed item.
  EXPECT_EQ(zoned.error().message(), "CORVANLINK_P contains an invalid CIDR \"fe80::1%eth0/64\"");
}

}  // namespace
}  // namespace corvanlink::config
