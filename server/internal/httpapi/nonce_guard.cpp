/*
 * Turns the replay guard's verdict into a yes or no for the caller, and records a capacity warning
 * when one of the guard's two bounds is what refused the nonce.
 */
#include "server/internal/httpapi/nonce_guard.h"

namespace corvanlink::httpapi {

NonceGuard::NonceGuard(int64_t capacity, int64_t per_device, const Clock& now,
                       const log::Logger& logger)
    : guard_(control::NewReplayGuard(kReplayTTL, capacity, per_device, now)),
      full_("replay_capacity", capacity, logger, now),
      device_full_("replay_per_device", per_device, logger, now) {}

bool NonceGuard::Use(std::string_view owner, std::span<const uint8_t> nonce, Time stamped) {
  // Only kAccepted lets the nonce through; each bound refusal goes to its own warning, so the log
  // tells an overall overflow from one device's. Replays and invalid nonces are refused without a
  // warning.
  switch (guard_->Check(owner, nonce, stamped)) {
    case control::ReplayOutcome::kAccepted:
      return true;
    case control::ReplayOutcome::kGuardFull:
      full_.Refused();
      return false;
    case control::ReplayOutcome::kOwnerFull:
      device_full_.Refused();
      return false;
    case control::ReplayOutcome::kReplayed:
    case control::ReplayOutcome::kInvalid:
      return false;
  }
  // Reached only for an outcome not listed above, which is refused.
  return false;
}

}  // namespace corvanlink::httpapi
