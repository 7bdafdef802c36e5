#pragma once

// The server's configuration from the process environment, and the value helpers that the edge's
// configuration reuses.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/duration.h"
#include "platform/netip.h"
#include "platform/result.h"

namespace corvanlink::config {

struct Config {
  std::string APIBindAddr;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  bool AllowInsecureDev = false;
  std::string StorePath;
  std::string StoreBackend;
  int64_t MaxHeaderBytes = 0;
  int64_t MaxBodyBytes = 0;
  int64_t APIMaxConnections = 0;
  int64_t APIMaxInFlightRequests = 0;
  int64_t APIHTTP2MaxStreams = 0;
  Duration SessionTTL;
  Duration ShutdownTimeout;
  Duration ReadHeaderTimeout;
  Duration ReadTimeout;
  Duration WriteTimeout;
  Duration IdleTimeout;
  Duration APIIngressRateLimitWindow;
  int64_t APIIngressRateLimitMax = 0;
  Duration APIDeviceRateLimitWindow;
  int64_t APIDeviceRateLimitMax = 0;
  Duration APIAuthRateLimitWindow;
  int64_t APIAuthRateLimitMax = 0;
  // Capacities on the request path, sized for a fleet of 100 000 devices by default; memory
  // grows with use, not with these.
  int64_t APISessionCapacity = 0;
  int64_t APIReplayCapacity = 0;
  int64_t APIIngressRateLimitKeys = 0;
  int64_t APIDeviceRateLimitKeys = 0;
  int64_t APIDeviceRateLimitGlobalMax = 0;
  int64_t APIAuthRateLimitKeys = 0;
  int64_t APIAuthRateLimitGlobalMax = 0;
  bool TrustProxyHeaders = false;
  bool APIJoinRequireDeviceSignature = false;
  std::vector<netip::Prefix> TrustedProxyCIDRs;
  // The one header the operator's proxy writes the client address into.
  std::string APIClientIPHeader;
  std::string TicketKeyFile;
  Duration TicketTTL;
  std::string EdgeTicketKeyFile;
  std::string DefaultVirtualIPv4CIDR;

  // Fills the derived defaults (store path in insecure development mode, key-file paths beside
  // the store, the normalised address range) and checks every rule; returns the first failure
  // and leaves the record unchanged when one fails.
  Status Validate();
};

// Reads every CORVANLINK_ server variable, then validates.
Result<Config> LoadFromEnv();

// The store settings that the administration command line needs.
struct StoreSettings {
  std::string StorePath;
  std::string StoreBackend;
  std::string DefaultVirtualIPv4CIDR;  // normalised
};

Result<StoreSettings> LoadStoreFromEnv();

// Value helpers. Each reads the variable key and trims it; unset and blank both mean the
// fallback. Messages name key.
std::string getenv(std::string_view key, std::string_view fallback);
// 1/true/yes/on and 0/false/no/off, in any letter case.
Result<bool> getenvBool(std::string_view key, bool fallback);
Result<int64_t> getenvInt64(std::string_view key, int64_t fallback);
Result<Duration> getenvDuration(std::string_view key, Duration fallback);
// A comma-separated list of prefixes with host bits cleared; blank gives an empty list.
Result<std::vector<netip::Prefix>> getenvPrefixes(std::string_view key);

// value must lie in 1..max.
Status validatePositiveInt64(std::string_view key, int64_t value, int64_t max);
Status validatePositiveDuration(std::string_view key, Duration value, Duration max);
// A local listening address: [host]:port where host is empty, localhost or an IP literal.
Status validateBindAddr(std::string_view key, std::string_view value);

}  // namespace corvanlink::config
