#include "server/internal/abuse/capacity_warning.h"

#include <utility>

namespace corvanlink::abuse {

CapacityWarning::CapacityWarning(std::string name, int64_t size, const log::Logger& logger,
                                 Clock now)
    : name_(std::move(name)),
      size_(size),
      logger_(logger),
      now_(now ? std::move(now) : SystemClock()) {}

void CapacityWarning::Refused() {
  const Time now = now_();
  int64_t refused = 0;
  {
    MutexLock lock(mu_);
    ++refused_since_;
    // A clock that went back logs again rather than staying silent until it catches up.
    if (!last_logged_.IsZero() && !now.Before(last_logged_) &&
        now.Before(last_logged_.Add(kCapacityWarningInterval))) {
      return;
    }
    last_logged_ = now;
    refused = std::exchange(refused_since_, 0);
  }
  // Logged outside the lock: the write may block.
  logger_.Warn("capacity reached", {{"capacity", name_}, {"size", size_}, {"refused", refused}});
}

bool AllowWatched(Limiter& limiter, std::string_view key, CapacityWarning* keys,
                  CapacityWarning* global) {
  const Decision d = limiter.Decide(key);
  if (d.EvictedActiveKey && keys != nullptr) {
    keys->Refused();
  }
  if (d.GlobalLimitReached && global != nullptr) {
    global->Refused();
  }
  return d.Allowed;
}

}  // namespace corvanlink::abuse
