/*
 * Builds the server's Config from CORVANLINK_ environment variables and checks it before use.
 * LoadFromEnv reads the plain strings first, then passes every typed read through FirstError, so
 * the failure reported is the earliest one in statement order. Only then does it hand the record
 * to Config::Validate. Validate works on a copy, fills in derived values (the insecure store path,
 * key files beside the store, the normalised range) and commits them only after every rule passes.
 * LoadStoreFromEnv repeats just the store part of that path and uses its own messages.
 */
#include "server/internal/config/config.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/strings.h"
#include "server/internal/config/unknown_settings.h"
#include "server/internal/control/api_defaults.h"
#include "server/internal/control/virtual_ipv4.h"

namespace corvanlink::config {
namespace {

// Each of these names is used in at least two places: either by both loaders, or by LoadFromEnv
// and by one of Validate's checks.
constexpr std::string_view kAllowInsecure = "CORVANLINK_SERVER_ALLOW_INSECURE";
constexpr std::string_view kStorePath = "CORVANLINK_STORE_PATH";
constexpr std::string_view kStoreBackend = "CORVANLINK_STORE_BACKEND";
constexpr std::string_view kDefaultVirtualIPv4CIDR = "CORVANLINK_DEFAULT_VIRTUAL_IPV4_CIDR";

constexpr std::string_view kMaxBodyBytes = "CORVANLINK_MAX_BODY_BYTES";
constexpr std::string_view kMaxConnections = "CORVANLINK_API_MAX_CONNECTIONS";
constexpr std::string_view kMaxInFlight = "CORVANLINK_API_MAX_IN_FLIGHT_REQUESTS";
constexpr std::string_view kHTTP2MaxStreams = "CORVANLINK_API_HTTP2_MAX_CONCURRENT_STREAMS";
constexpr std::string_view kSessionTTL = "CORVANLINK_SESSION_TTL";
constexpr std::string_view kShutdownTimeout = "CORVANLINK_SHUTDOWN_TIMEOUT";
constexpr std::string_view kReadHeaderTimeout = "CORVANLINK_READ_HEADER_TIMEOUT";
constexpr std::string_view kReadTimeout = "CORVANLINK_READ_TIMEOUT";
constexpr std::string_view kWriteTimeout = "CORVANLINK_WRITE_TIMEOUT";
constexpr std::string_view kIdleTimeout = "CORVANLINK_IDLE_TIMEOUT";
constexpr std::string_view kIngressWindow = "CORVANLINK_API_INGRESS_RATE_LIMIT_WINDOW";
constexpr std::string_view kIngressMax = "CORVANLINK_API_INGRESS_RATE_LIMIT_MAX";
constexpr std::string_view kDeviceWindow = "CORVANLINK_API_DEVICE_RATE_LIMIT_WINDOW";
constexpr std::string_view kDeviceMax = "CORVANLINK_API_DEVICE_RATE_LIMIT_MAX";
constexpr std::string_view kAuthWindow = "CORVANLINK_API_AUTH_RATE_LIMIT_WINDOW";
constexpr std::string_view kAuthMax = "CORVANLINK_API_AUTH_RATE_LIMIT_MAX";
constexpr std::string_view kClientIPHeader = "CORVANLINK_API_CLIENT_IP_HEADER";
constexpr std::string_view kSessionCapacity = "CORVANLINK_API_SESSION_CAPACITY";
constexpr std::string_view kReplayCapacity = "CORVANLINK_API_REPLAY_CAPACITY";
constexpr std::string_view kIngressKeys = "CORVANLINK_API_INGRESS_RATE_LIMIT_KEYS";
constexpr std::string_view kDeviceKeys = "CORVANLINK_API_DEVICE_RATE_LIMIT_KEYS";
constexpr std::string_view kDeviceGlobalMax = "CORVANLINK_API_DEVICE_RATE_LIMIT_GLOBAL_MAX";
constexpr std::string_view kAuthKeys = "CORVANLINK_API_AUTH_RATE_LIMIT_KEYS";
constexpr std::string_view kAuthGlobalMax = "CORVANLINK_API_AUTH_RATE_LIMIT_GLOBAL_MAX";

// The replay guard numbers its records with 32 bits.
constexpr int64_t kMaxReplayCapacity = 1 << 28;
// 1 << 26 is 67108864, the largest session capacity or ingress, device or auth key count accepted;
// 1 << 28 above is 268435456.
constexpr int64_t kMaxTableCapacity = 1 << 26;
constexpr int64_t kMaxGlobalMax = 1000000000000;

// Used by both loaders when CORVANLINK_STORE_BACKEND is unset or blank.
constexpr std::string_view kDefaultBackend = "sqlite";
// Inclusive bounds for MaxHeaderBytes; LoadFromEnv's default of 16384 lies inside them.
constexpr int64_t kMinHeaderBytes = 4096;
constexpr int64_t kMaxHeaderBytes = 65536;
// Inclusive bounds for TicketTTL; LoadFromEnv's 10-minute default sits exactly on the upper bound.
constexpr Duration kMinTicketTTL = Duration::Seconds(30);
constexpr Duration kMaxTicketTTL = Duration::Minutes(10);

Error keyError(std::string_view key, std::string_view rest) {
  // Joins the two parts with no separator, so every rest text starts with a space: keyError("K", "
  // must be positive") gives "K must be positive".
  return NewError(std::string(key) + std::string(rest));
}

// The store path that insecure development mode supplies, relative to the working directory.
std::string insecureStorePath(std::string_view backend) {
  // Any backend other than "json" gets the .db path, including an unknown one; checkBackend
  // refuses that one right afterwards.
  return backend == "json" ? ".run/corvanlink-server-store.json" : ".run/corvanlink-server.db";
}

// A field name as HTTP defines it: one or more token characters.
Status checkHeaderName(std::string_view key, std::string_view name) {
  constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  // An empty name starts out refused. The loop never exits early, but once one character fails, ok
  // stays false, so "X Real IP" (space) and "X-Forwarded-For:" (colon) are both refused.
  bool ok = !name.empty();
  for (char ch : name) {
    ok = ok && ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                kTokenPunctuation.find(ch) != std::string_view::npos);
  }
  if (!ok) {
    return keyError(key, " must be an HTTP header name");
  }
  return {};
}

Status checkBackend(std::string_view backend) {
  // Case-sensitive; both loaders lower-case the value before it gets here, which is how "JSON" or
  // " Json " becomes acceptable.
  if (backend != "json" && backend != "sqlite") {
    return NewError("CORVANLINK_STORE_BACKEND must be json or sqlite");
  }
  return {};
}

Result<std::string> normalizeDefaultRange(std::string_view range) {
  auto normalized = control::NormalizeVirtualIPv4CIDR(range);
  if (!normalized) {
    return NewError("CORVANLINK_DEFAULT_VIRTUAL_IPV4_CIDR is invalid");
  }
  return std::move(*normalized);
}

// A key file beside the store; a store path without a directory gives a bare file name.
std::string besideStore(std::string_view storePath, std::string_view name) {
  std::filesystem::path dir = std::filesystem::path(storePath).parent_path();
  // "/var/lib/corvanlink/store.db" gives "/var/lib/corvanlink/membership-ticket.key".
  // lexically_normal turns "./data//store.db" into "data/membership-ticket.key", and the insecure
  // ".run/corvanlink-server.db" gives ".run/membership-ticket.key".
  return (dir / name).lexically_normal().string();
}

// Collects the first failure of a sequence of reads, so each read stays one line.
class FirstError {
 public:
  template <typename T>
  void Take(T& dst, Result<T> r) {
    // Once an error is held, later results are dropped and dst is left alone. The argument was
    // already evaluated, though, so each variable is still read and passed to NoteRead.
    if (err_) {
      return;
    }
    if (!r) {
      err_ = r.error();
      return;
    }
    dst = std::move(*r);
  }
  const std::optional<Error>& error() const { return err_; }

 private:
  std::optional<Error> err_;
};

}  // namespace

// NoteRead is called for every key before the lookup, whether or not the variable is set.
std::string getenv(std::string_view key, std::string_view fallback) {
  NoteRead(key);
  const char* raw = std::getenv(std::string(key).c_str());
  std::string_view value = raw == nullptr ? std::string_view() : strings::TrimSpace(raw);
  // Unset and all-blank both give fallback, so a variable can never be set to an empty value. The
  // fallback itself is returned as given, neither trimmed nor checked.
  return std::string(value.empty() ? fallback : value);
}

Result<bool> getenvBool(std::string_view key, bool fallback) {
  // Reads with an empty fallback so that blank can be told apart from a real value, then
  // lower-cases it: " Yes " arrives here as "yes".
  std::string value = strings::ToLower(getenv(key, ""));
  if (value.empty()) {
    return fallback;
  }
  if (value == "1" || value == "true" || value == "yes" || value == "on") {
    return true;
  }
  if (value == "0" || value == "false" || value == "no" || value == "off") {
    return false;
  }
  // Any other text, such as "t", "y", "2" or "enable", is an error rather than the fallback.
  return keyError(key, " must be a boolean");
}

Result<int64_t> getenvInt64(std::string_view key, int64_t fallback) {
  std::string value = getenv(key, "");
  if (value.empty()) {
    return fallback;
  }
  auto n = strings::ParseInt64(value);
  if (!n) {
    // Prefixes the key and keeps the parser's error as the cause, so "16k" yields `... must be an
    // integer: parsing "16k": invalid syntax`, and one past INT64_MAX reports value out of range.
    return WrapError(std::string(key) + " must be an integer: " + n.error().message(), n.error());
  }
  return *n;
}

Result<Duration> getenvDuration(std::string_view key, Duration fallback) {
  std::string value = getenv(key, "");
  if (value.empty()) {
    return fallback;
  }
  // "1h30m" gives 90 minutes and "0" gives zero, while "15" is refused for having no unit. A zero
  // or negative result is accepted here; only Validate rejects it.
  auto d = ParseDuration(value);
  if (!d) {
    return WrapError(std::string(key) + " must be a duration: " + d.error().message(), d.error());
  }
  return *d;
}

Result<std::vector<netip::Prefix>> getenvPrefixes(std::string_view key) {
  std::string value = getenv(key, "");
  std::vector<netip::Prefix> prefixes;
  // A blank variable is a success with an empty list; Validate decides whether an empty list is
  // allowed.
  if (value.empty()) {
    return prefixes;
  }
  for (std::string_view item : strings::Split(value, ',')) {
    item = strings::TrimSpace(item);
    if (item.empty()) {
      continue;
    }
    auto prefix = netip::ParsePrefix(item);
    if (!prefix) {
      return keyError(key, " contains an invalid CIDR " + strings::Quote(item));
    }
    prefixes.push_back(prefix->Masked());
  }
  if (prefixes.empty()) {
    return keyError(key, " must contain at least one CIDR");
  }
  return prefixes;
}

Status validatePositiveInt64(std::string_view key, int64_t value, int64_t max) {
  // The sign test comes first, so zero and every negative value down to INT64_MIN get "must be
  // positive". The bound is inclusive: value == max passes.
  if (value <= 0) {
    return keyError(key, " must be positive");
  }
  if (value > max) {
    return keyError(key, " must not exceed " + std::to_string(max));
  }
  return {};
}

Status validatePositiveDuration(std::string_view key, Duration value, Duration max) {
  if (value <= Duration()) {
    return keyError(key, " must be positive");
  }
  if (value > max) {
    // max.String() formats the limit, so 24 hours prints as "24h0m0s", 5 minutes as "5m0s" and 30
    // seconds as "30s".
    return keyError(key, " must not exceed " + max.String());
  }
  return {};
}

Status validateBindAddr(std::string_view key, std::string_view value) {
  // Trims here as well, so surrounding spaces are accepted even when value did not come through
  // getenv.
  value = strings::TrimSpace(value);
  if (value.empty()) {
    return keyError(key, " is required");
  }
  // Any '/', '?' or '#' anywhere refuses the value before it is split, e.g. "host:2053/x" or
  // "host:2053?x".
  if (value.find_first_of("/?#") != std::string_view::npos) {
    // Covers "://" too.
    return keyError(key, " must be a local bind address, not a URL");
  }
  // Split failures include "2053" (no colon), "::1:2053" (IPv6 without brackets) and "[::1]" (no
  // port).
  auto hostPort = netip::SplitHostPort(value);
  if (!hostPort) {
    return keyError(key,
                    " must be a local bind address with a port, for example :2053, 0.0.0.0:2053, "
                    "127.0.0.1:2053, or [::]:2053");
  }
  // The port must parse as a decimal integer, so "http" and an empty port fail here, as do 0, -1
  // and 65536.
  auto port = strings::ParseInt64(hostPort->port);
  if (!port || *port < 1 || *port > 65535) {
    return keyError(key, " must include a port between 1 and 65535");
  }
  const std::string& host = hostPort->host;
  if (host.empty() || strings::EqualFoldASCII(host, "localhost") || netip::ParseAddr(host)) {
    return {};
  }
  return keyError(key,
                  " must bind to a local IP, localhost, or all interfaces; public DNS names "
                  "belong in client/server URLs, not bind config");
}

Status Config::Validate() {
  // Work on a copy so that a failure leaves the caller's record as it was.
  Config c = *this;
  // The bind address is checked first, so a bad one outranks every later rule, such as an invalid
  // backend.
  if (auto s = validateBindAddr("CORVANLINK_API_BIND_ADDR", c.APIBindAddr); !s) {
    return s;
  }
  // The store path is checked before the backend. In secure mode with no path, this message wins
  // even when the backend is also bad. In insecure mode the path comes from the not-yet-checked
  // backend.
  if (strings::TrimSpace(c.StorePath).empty()) {
    if (!c.AllowInsecureDev) {
      return NewError(
          "CORVANLINK_STORE_PATH is required unless CORVANLINK_SERVER_ALLOW_INSECURE=1");
    }
    c.StorePath = insecureStorePath(c.StoreBackend);
  }
  if (auto s = checkBackend(c.StoreBackend); !s) {
    return s;
  }
  // Key files are filled in only when blank, and from the store path as it stands now, so in
  // insecure mode they land under .run next to the derived store.
  if (strings::TrimSpace(c.TicketKeyFile).empty()) {
    c.TicketKeyFile = besideStore(c.StorePath, "membership-ticket.key");
  }
  if (strings::TrimSpace(c.EdgeTicketKeyFile).empty()) {
    c.EdgeTicketKeyFile = besideStore(c.StorePath, "edge-ticket.key");
  }
  auto range = normalizeDefaultRange(c.DefaultVirtualIPv4CIDR);
  if (!range) {
    return range.error();
  }
  c.DefaultVirtualIPv4CIDR = std::move(*range);
  // Checked apart from the list below because its lower bound is 4096, not 1.
  if (c.MaxHeaderBytes < kMinHeaderBytes || c.MaxHeaderBytes > kMaxHeaderBytes) {
    return NewError("CORVANLINK_MAX_HEADER_BYTES must be between " +
                    std::to_string(kMinHeaderBytes) + " and " + std::to_string(kMaxHeaderBytes));
  }
  // In the order of the fields; a braced list is evaluated left to right.
  const Status limits[] = {
      validatePositiveInt64(kMaxBodyBytes, c.MaxBodyBytes, 1048576),
      validatePositiveInt64(kMaxConnections, c.APIMaxConnections, 65536),
      validatePositiveInt64(kMaxInFlight, c.APIMaxInFlightRequests, 4096),
      validatePositiveInt64(kHTTP2MaxStreams, c.APIHTTP2MaxStreams, 4096),
      validatePositiveDuration(kSessionTTL, c.SessionTTL, Duration::Hours(24)),
      validatePositiveDuration(kShutdownTimeout, c.ShutdownTimeout, Duration::Minutes(5)),
      validatePositiveDuration(kReadHeaderTimeout, c.ReadHeaderTimeout, Duration::Seconds(30)),
      validatePositiveDuration(kReadTimeout, c.ReadTimeout, Duration::Minutes(5)),
      validatePositiveDuration(kWriteTimeout, c.WriteTimeout, Duration::Minutes(5)),
      validatePositiveDuration(kIdleTimeout, c.IdleTimeout, Duration::Minutes(10)),
      validatePositiveDuration(kIngressWindow, c.APIIngressRateLimitWindow, Duration::Hours(24)),
      validatePositiveInt64(kIngressMax, c.APIIngressRateLimitMax, 1000000),
      validatePositiveDuration(kDeviceWindow, c.APIDeviceRateLimitWindow, Duration::Hours(24)),
      validatePositiveInt64(kDeviceMax, c.APIDeviceRateLimitMax, 1000000),
      validatePositiveDuration(kAuthWindow, c.APIAuthRateLimitWindow, Duration::Hours(24)),
      validatePositiveInt64(kAuthMax, c.APIAuthRateLimitMax, 1000000),
      validatePositiveInt64(kSessionCapacity, c.APISessionCapacity, kMaxTableCapacity),
      validatePositiveInt64(kReplayCapacity, c.APIReplayCapacity, kMaxReplayCapacity),
      validatePositiveInt64(kIngressKeys, c.APIIngressRateLimitKeys, kMaxTableCapacity),
      validatePositiveInt64(kDeviceKeys, c.APIDeviceRateLimitKeys, kMaxTableCapacity),
      validatePositiveInt64(kDeviceGlobalMax, c.APIDeviceRateLimitGlobalMax, kMaxGlobalMax),
      validatePositiveInt64(kAuthKeys, c.APIAuthRateLimitKeys, kMaxTableCapacity),
      validatePositiveInt64(kAuthGlobalMax, c.APIAuthRateLimitGlobalMax, kMaxGlobalMax),
  };
  // Every check in the list has already run; this returns the first failure in list order. With
  // CORVANLINK_MAX_BODY_BYTES and CORVANLINK_API_AUTH_RATE_LIMIT_MAX both 0, the body-size error
  // is reported.
  for (const Status& s : limits) {
    if (!s) {
      return s;
    }
  }
  // Inclusive: 30s and 10m pass, 29s and 601s are refused.
  if (c.TicketTTL < kMinTicketTTL || c.TicketTTL > kMaxTicketTTL) {
    return NewError("CORVANLINK_MEMBERSHIP_TICKET_TTL must be between 30s and 10m");
  }
  // The reverse is allowed: a non-empty list passes even when TrustProxyHeaders is false.
  if (c.TrustProxyHeaders && c.TrustedProxyCIDRs.empty()) {
    return NewError(
        "CORVANLINK_TRUSTED_PROXY_CIDRS is required when CORVANLINK_TRUST_PROXY_HEADERS=1");
  }
  if (auto s = checkHeaderName(kClientIPHeader, c.APIClientIPHeader); !s) {
    return s;
  }
  // Only emptiness is tested, the certificate before the key. Because these come last, in secure
  // mode every other problem is reported before a missing certificate.
  if (!c.AllowInsecureDev) {
    if (c.TLSCertFile.empty()) {
      return NewError(
          "CORVANLINK_SERVER_TLS_CERT is required unless CORVANLINK_SERVER_ALLOW_INSECURE=1");
    }
    if (c.TLSKeyFile.empty()) {
      return NewError(
          "CORVANLINK_SERVER_TLS_KEY is required unless CORVANLINK_SERVER_ALLOW_INSECURE=1");
    }
  }
  *this = std::move(c);
  return {};
}

Result<Config> LoadFromEnv() {
  Config c;
  // These string reads cannot fail; their checks are left to Validate.
  c.APIBindAddr = getenv("CORVANLINK_API_BIND_ADDR", ":2053");
  c.TLSCertFile = getenv("CORVANLINK_SERVER_TLS_CERT", "");
  c.TLSKeyFile = getenv("CORVANLINK_SERVER_TLS_KEY", "");
  c.StorePath = getenv(kStorePath, "");
  c.TicketKeyFile = getenv("CORVANLINK_TICKET_KEY_FILE", "");
  c.EdgeTicketKeyFile = getenv("CORVANLINK_EDGE_TICKET_KEY_FILE", "");
  // Trimmed by getenv, then lower-cased, so " Json " becomes "json" before checkBackend sees it.
  c.StoreBackend = strings::ToLower(getenv(kStoreBackend, kDefaultBackend));
  c.DefaultVirtualIPv4CIDR = getenv(kDefaultVirtualIPv4CIDR, control::kDefaultVirtualIPv4CIDR);
  c.APIClientIPHeader = getenv(kClientIPHeader, control::kDefaultClientIPHeader);

  // Statements run in order, so the error kept is the first in reading order.
  FirstError read;
  // The first typed read: an unparsable CORVANLINK_SERVER_ALLOW_INSECURE is reported ahead of
  // anything else.
  read.Take(c.AllowInsecureDev, getenvBool(kAllowInsecure, false));
  read.Take(c.TrustProxyHeaders, getenvBool("CORVANLINK_TRUST_PROXY_HEADERS", false));
  read.Take(c.APIJoinRequireDeviceSignature,
            getenvBool("CORVANLINK_API_JOIN_REQUIRE_DEVICE_SIGNATURE", false));
  // Read before every integer, so a bad proxy list outranks a bad header size. Likewise the device
  // rate-limit max is read before the auth window and is reported first when both are bad.
  read.Take(c.TrustedProxyCIDRs, getenvPrefixes("CORVANLINK_TRUSTED_PROXY_CIDRS"));
  read.Take(c.MaxHeaderBytes, getenvInt64("CORVANLINK_MAX_HEADER_BYTES", 16384));
  read.Take(c.MaxBodyBytes, getenvInt64(kMaxBodyBytes, 65536));
  read.Take(c.APIMaxConnections, getenvInt64(kMaxConnections, 1024));
  read.Take(c.APIMaxInFlightRequests, getenvInt64(kMaxInFlight, 256));
  read.Take(c.APIHTTP2MaxStreams, getenvInt64(kHTTP2MaxStreams, 32));
  read.Take(c.SessionTTL, getenvDuration(kSessionTTL, Duration::Minutes(15)));
  read.Take(c.ShutdownTimeout, getenvDuration(kShutdownTimeout, Duration::Seconds(10)));
  read.Take(c.ReadHeaderTimeout, getenvDuration(kReadHeaderTimeout, Duration::Seconds(5)));
  read.Take(c.ReadTimeout, getenvDuration(kReadTimeout, Duration::Seconds(15)));
  read.Take(c.WriteTimeout, getenvDuration(kWriteTimeout, Duration::Seconds(15)));
  read.Take(c.IdleTimeout, getenvDuration(kIdleTimeout, Duration::Seconds(60)));
  read.Take(c.APIIngressRateLimitWindow, getenvDuration(kIngressWindow, Duration::Seconds(60)));
  read.Take(c.APIIngressRateLimitMax, getenvInt64(kIngressMax, 12000));
  read.Take(c.APIDeviceRateLimitWindow, getenvDuration(kDeviceWindow, Duration::Seconds(60)));
  read.Take(c.APIDeviceRateLimitMax, getenvInt64(kDeviceMax, 120));
  read.Take(c.APIAuthRateLimitWindow, getenvDuration(kAuthWindow, Duration::Seconds(60)));
  read.Take(c.APIAuthRateLimitMax, getenvInt64(kAuthMax, 20));
  read.Take(c.APISessionCapacity, getenvInt64(kSessionCapacity, control::kDefaultSessionCapacity));
  read.Take(c.APIReplayCapacity, getenvInt64(kReplayCapacity, control::kDefaultReplayCapacity));
  read.Take(c.APIIngressRateLimitKeys, getenvInt64(kIngressKeys, control::kDefaultIngressKeys));
  read.Take(c.APIDeviceRateLimitKeys, getenvInt64(kDeviceKeys, control::kDefaultDeviceKeys));
  read.Take(c.APIDeviceRateLimitGlobalMax,
            getenvInt64(kDeviceGlobalMax, control::kDefaultDeviceGlobalMax));
  read.Take(c.APIAuthRateLimitKeys, getenvInt64(kAuthKeys, control::kDefaultAuthKeys));
  read.Take(c.APIAuthRateLimitGlobalMax,
            getenvInt64(kAuthGlobalMax, control::kDefaultAuthGlobalMax));
  read.Take(c.TicketTTL, getenvDuration("CORVANLINK_MEMBERSHIP_TICKET_TTL", Duration::Minutes(10)));
  // Read errors end the load before Validate, so a malformed ticket TTL is reported even when the
  // bind address is also invalid.
  if (read.error()) {
    return *read.error();
  }
  // Validate fills the derived fields into c itself, and the completed c is returned below.
  if (auto s = c.Validate(); !s) {
    return s.error();
  }
  return c;
}

Result<StoreSettings> LoadStoreFromEnv() {
  StoreSettings settings;
  // Only the store path, backend, range and insecure flag are read; other variables, such as a
  // bind address that LoadFromEnv would refuse, cannot fail this load.
  settings.StorePath = getenv(kStorePath, "");
  settings.StoreBackend = strings::ToLower(getenv(kStoreBackend, kDefaultBackend));
  std::string range = getenv(kDefaultVirtualIPv4CIDR, control::kDefaultVirtualIPv4CIDR);
  // A bad boolean is reported before any store check.
  auto insecure = getenvBool(kAllowInsecure, false);
  if (!insecure) {
    return insecure.error();
  }
  if (settings.StorePath.empty()) {
    // Unlike Validate's wording, this message has no hint about insecure mode.
    if (!*insecure) {
      return NewError("CORVANLINK_STORE_PATH is required");
    }
    settings.StorePath = insecureStorePath(settings.StoreBackend);
  }
  // The same order as Validate: path, then backend, then range.
  if (auto s = checkBackend(settings.StoreBackend); !s) {
    return s.error();
  }
  auto normalized = normalizeDefaultRange(range);
  if (!normalized) {
    return normalized.error();
  }
  settings.DefaultVirtualIPv4CIDR = std::move(*normalized);
  return settings;
}

}  // namespace corvanlink::config
