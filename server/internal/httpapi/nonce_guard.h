#pragma once

// NonceGuard: the replay guard of every signed request and session opening, with a warning for
// each of its bounds; the caller sees only whether the nonce is fresh.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/log.h"
#include "platform/time.h"
#include "server/internal/abuse/capacity_warning.h"
#include "server/internal/control/replay_guard.h"

namespace corvanlink::httpapi {

// How long a nonce is remembered after its proof's stamp (or its use, if later).
inline constexpr Duration kReplayTTL = Duration::Seconds(300);

class NonceGuard {
 public:
  // capacity: nonces in all; per_device: nonces of one owner.
  NonceGuard(int64_t capacity, int64_t per_device, const Clock& now, const log::Logger& logger);

  // True when the nonce is fresh for this owner; it is remembered from now on.
  bool Use(std::string_view owner, std::span<const uint8_t> nonce, Time stamped);

  int64_t Capacity() const { return guard_->Capacity(); }
  int64_t PerDeviceLimit() const { return guard_->PerOwnerLimit(); }

 private:
  std::unique_ptr<control::ReplayGuard> guard_;
  abuse::CapacityWarning full_;
  abuse::CapacityWarning device_full_;
};

}  // namespace corvanlink::httpapi
