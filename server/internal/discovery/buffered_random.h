#pragma once

// A random source that reads the system's generator a few kilobytes at a time and hands the bytes
// out in order, each byte once. A system call per 12-byte nonce would cost the serving thread
// more than the ciphers; the bytes only become nonces and padding, public once sent.

#include <array>
#include <cstdint>
#include <span>

#include "platform/result.h"
#include "server/internal/discovery/response.h"

namespace corvanlink::discovery {

class bufferedRandom {
 public:
  static constexpr size_t kPoolSize = 4096;

  explicit bufferedRandom(RandomSource source) : source_(std::move(source)) {}
  ~bufferedRandom();
  bufferedRandom(const bufferedRandom&) = delete;
  bufferedRandom& operator=(const bufferedRandom&) = delete;

  // Fills out, refilling the pool when it runs short; a failing source fails the whole read and
  // leaves no partial bytes behind. REQUIRES: one thread at a time.
  Status Read(std::span<uint8_t> out);

 private:
  RandomSource source_;
  std::array<uint8_t, kPoolSize> pool_{};
  size_t next_ = kPoolSize;  // bytes before next_ have been handed out
};

}  // namespace corvanlink::discovery
