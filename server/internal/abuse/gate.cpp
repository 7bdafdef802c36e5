/*
 * Counts taken slots in one atomic and changes it only through compare-and-swap loops. TryAcquire
 * never raises the count past capacity and Release never lowers it below zero, with no lock and no
 * waiting.
 */
#include "server/internal/abuse/gate.h"

#include "server/internal/abuse/errors.h"

namespace corvanlink::abuse {

Result<std::unique_ptr<Gate>> NewGate(int64_t capacity) {
  if (capacity <= 0) {
    return ErrInvalidLimiterConfig;
  }
  return std::unique_ptr<Gate>(new Gate(capacity));
}

bool Gate::TryAcquire() {
  int64_t n = taken_.load(std::memory_order_relaxed);
  do {
    if (n >= capacity_) {
      return false;
    }
  } while (!taken_.compare_exchange_weak(n, n + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
  return true;
}

bool Gate::Release() {
  int64_t n = taken_.load(std::memory_order_relaxed);
  do {
    if (n <= 0) {
      return false;
    }
  } while (!taken_.compare_exchange_weak(n, n - 1, std::memory_order_release,
                                         std::memory_order_relaxed));
  return true;
}

}  // namespace corvanlink::abuse
