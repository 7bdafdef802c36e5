#pragma once

// Hashing of SHA-256 digests used as map keys.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/crypto.h"

namespace corvanlink::control {

// The digest is already uniformly distributed, so its first bytes make a good hash.
struct DigestHash {
  size_t operator()(const crypto::Digest& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof(h));
    return h;
  }
};

}  // namespace corvanlink::control
