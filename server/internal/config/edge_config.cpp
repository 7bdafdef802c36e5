/*
 * Loads the edge program's settings from environment variables, filling unset ones with defaults,
 * then checks them against fixed bounds. LoadEdgeFromEnv reads every value first and stops at the
 * first one that fails to parse. Only after all reads succeed does it call Validate, so a
 * malformed number is reported ahead of a missing key file. Validate checks the fields in
 * declaration order and returns the first failing Status.
 */
#include "server/internal/config/edge_config.h"

#include <utility>

#include "platform/strings.h"
#include "server/internal/config/config.h"

namespace corvanlink::config {
namespace {

constexpr std::string_view kBindAddr = "CORVANLINK_EDGE_BIND_ADDR";
constexpr std::string_view kTicketKeyFile = "CORVANLINK_EDGE_TICKET_KEY_FILE";
constexpr std::string_view kShutdownTimeout = "CORVANLINK_SHUTDOWN_TIMEOUT";
constexpr std::string_view kIngressWindow = "CORVANLINK_EDGE_INGRESS_RATE_LIMIT_WINDOW";
constexpr std::string_view kIngressMax = "CORVANLINK_EDGE_INGRESS_RATE_LIMIT_MAX";
constexpr std::string_view kClientWindow = "CORVANLINK_EDGE_CLIENT_RATE_LIMIT_WINDOW";
constexpr std::string_view kClientMax = "CORVANLINK_EDGE_CLIENT_RATE_LIMIT_MAX";

// Shared upper bound for both rate-limit maximums: 1000000 is accepted and 1000001 is refused.
constexpr int64_t kMaxRateLimit = 1000000;

// Stores a value that was read, or returns why it could not be.
template <typename T>
Status assign(T& dst, Result<T> read) {
  // On a failed read dst keeps its old value and the read's error becomes the returned Status.
  if (!read) {
    return read.error();
  }
  dst = std::move(*read);
  return {};
}

}  // namespace

Status EdgeConfig::Validate() const {
  if (auto s = validateBindAddr(kBindAddr, BindAddr); !s) {
    return s;
  }
  // A value of only whitespace counts as missing, so " \t" gets the same error as an unset
  // variable.
  if (strings::TrimSpace(TicketKeyFile).empty()) {
    return NewError(std::string(kTicketKeyFile) + " is required");
  }
  // In the order of the fields; a braced list is evaluated left to right.
  const Status limits[] = {
      validatePositiveDuration(kShutdownTimeout, ShutdownTimeout, Duration::Minutes(5)),
      validatePositiveDuration(kIngressWindow, IngressRateLimitWindow, Duration::Hours(24)),
      validatePositiveInt64(kIngressMax, IngressRateLimitMax, kMaxRateLimit),
      validatePositiveDuration(kClientWindow, ClientRateLimitWindow, Duration::Hours(24)),
      validatePositiveInt64(kClientMax, ClientRateLimitMax, kMaxRateLimit),
  };
  // Every check above has already run, so the order of failures comes only from this loop. A zero
  // time-out is reported even when the ingress maximum is also zero.
  for (const Status& s : limits) {
    if (!s) {
      return s;
    }
  }
  return {};
}

Result<EdgeConfig> LoadEdgeFromEnv() {
  EdgeConfig c;
  // The key file defaults to empty so that Validate rejects a load that never set it.
  c.BindAddr = getenv(kBindAddr, ":3478");
  c.TicketKeyFile = getenv(kTicketKeyFile, "");
  // Each failed read returns at once, so later variables are never read.
  if (auto s = assign(c.ShutdownTimeout, getenvDuration(kShutdownTimeout, Duration::Seconds(10)));
      !s) {
    return s.error();
  }
  if (auto s =
          assign(c.IngressRateLimitWindow, getenvDuration(kIngressWindow, Duration::Seconds(60)));
      !s) {
    return s.error();
  }
  if (auto s = assign(c.IngressRateLimitMax, getenvInt64(kIngressMax, 12000)); !s) {
    return s.error();
  }
  if (auto s =
          assign(c.ClientRateLimitWindow, getenvDuration(kClientWindow, Duration::Seconds(60)));
      !s) {
    return s.error();
  }
  if (auto s = assign(c.ClientRateLimitMax, getenvInt64(kClientMax, 120)); !s) {
    return s.error();
  }
  if (auto s = c.Validate(); !s) {
    return s.error();
  }
  return c;
}

}  // namespace corvanlink::config
