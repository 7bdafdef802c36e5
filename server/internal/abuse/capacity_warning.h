#pragma once

// CapacityWarning: tells the operator that a fixed capacity refused something, at most once a
// minute, so that a fleet outgrowing a setting shows in the log and not only as bare refusals.

#include <cstdint>
#include <string>

#include "platform/duration.h"
#include "platform/log.h"
#include "platform/sync.h"
#include "platform/time.h"
#include "server/internal/abuse/limiter.h"

namespace corvanlink::abuse {

inline constexpr Duration kCapacityWarningInterval = Duration::Minutes(1);

class CapacityWarning {
 public:
  // name is the capacity as the operator knows it; size its configured value. The logger must
  // outlive the warning; a missing clock means the system clock.
  CapacityWarning(std::string name, int64_t size, const log::Logger& logger, Clock now = nullptr);
  CapacityWarning(const CapacityWarning&) = delete;
  CapacityWarning& operator=(const CapacityWarning&) = delete;

  // Notes one refusal; logs "capacity reached" when none was logged in the last minute.
  void Refused() EXCLUDES(mu_);

 private:
  const std::string name_;
  const int64_t size_;
  const log::Logger& logger_;
  const Clock now_;

  Mutex mu_;
  Time last_logged_ GUARDED_BY(mu_);
  int64_t refused_since_ GUARDED_BY(mu_) = 0;
};

// Limiter::Allow, telling the warnings when the global limit refuses or an active key is dropped
// for room; either warning may be null.
bool AllowWatched(Limiter& limiter, std::string_view key, CapacityWarning* keys,
                  CapacityWarning* global);

}  // namespace corvanlink::abuse
