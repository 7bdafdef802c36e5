#pragma once

// The edge program's configuration from the process environment.

#include <cstdint>
#include <string>

#include "platform/duration.h"
#include "platform/result.h"

namespace corvanlink::config {

struct EdgeConfig {
  std::string BindAddr;
  std::string TicketKeyFile;
  Duration ShutdownTimeout;
  Duration IngressRateLimitWindow;
  int64_t IngressRateLimitMax = 0;
  Duration ClientRateLimitWindow;
  int64_t ClientRateLimitMax = 0;

  // Checks every field in order; returns the first failure.
  Status Validate() const;
};

// Reads every CORVANLINK_ variable of the edge, stopping at the first that does not parse, then
// validates.
Result<EdgeConfig> LoadEdgeFromEnv();

}  // namespace corvanlink::config
