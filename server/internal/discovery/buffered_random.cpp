/*
 * Serves small reads from a pool that is refilled whole from the source and wipes each slice it
 * hands out. A failed refill marks the pool empty, so it never serves leftover bytes.
 */
#include "server/internal/discovery/buffered_random.h"

#include <algorithm>

#include "platform/crypto.h"

namespace corvanlink::discovery {

bufferedRandom::~bufferedRandom() { crypto::Wipe(pool_); }

Status bufferedRandom::Read(std::span<uint8_t> out) {
  if (out.size() > pool_.size()) {
    return source_(out);
  }
  if (out.size() > pool_.size() - next_) {
    if (auto st = source_(pool_); !st.ok()) {
      next_ = pool_.size();
      return st;
    }
    next_ = 0;
  }
  std::copy_n(pool_.begin() + static_cast<std::ptrdiff_t>(next_), out.size(), out.begin());
  // Handed-out bytes are not kept.
  crypto::Wipe(std::span(pool_).subspan(next_, out.size()));
  next_ += out.size();
  return OkStatus();
}

}  // namespace corvanlink::discovery
