#pragma once

// Gate: caps the number of requests being processed at once. Slots are taken and released
// without waiting.

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/result.h"

namespace corvanlink::abuse {

class Gate {
 public:
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Takes a free slot and returns true, or returns false at once when all are taken.
  bool TryAcquire();
  // Frees one taken slot and returns true, or returns false when none was taken. Call it exactly
  // once for each successful TryAcquire, also when the request fails.
  bool Release();

  int64_t Capacity() const { return capacity_; }

 private:
  explicit Gate(int64_t capacity) : capacity_(capacity) {}
  friend Result<std::unique_ptr<Gate>> NewGate(int64_t);

  const int64_t capacity_;
  std::atomic<int64_t> taken_{0};
};

// ErrInvalidLimiterConfig when capacity is zero or less.
Result<std::unique_ptr<Gate>> NewGate(int64_t capacity);

// An absent gate refuses.
inline bool TryAcquire(Gate* gate) { return gate != nullptr && gate->TryAcquire(); }
inline bool Release(Gate* gate) { return gate != nullptr && gate->Release(); }

}  // namespace corvanlink::abuse
