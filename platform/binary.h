#pragma once

// Big-endian integers in byte buffers, as the wire formats write them.

#include <cassert>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/time.h"

namespace corvanlink::binary {

inline void PutUint16BE(std::span<uint8_t> out, uint16_t v) {
  assert(out.size() >= 2);
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
}

inline void PutUint64BE(std::span<uint8_t> out, uint64_t v) {
  assert(out.size() >= 8);
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

inline uint16_t Uint16BE(std::span<const uint8_t> in) {
  assert(in.size() >= 2);
  return static_cast<uint16_t>(in[0] << 8 | in[1]);
}

inline uint64_t Uint64BE(std::span<const uint8_t> in) {
  assert(in.size() >= 8);
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    v = v << 8 | in[i];
  }
  return v;
}

// A time as whole Unix seconds (the fraction dropped) in an unsigned 64-bit big-endian field;
// false for a time before 1970.
inline bool PutUnixSeconds(std::span<uint8_t> out, Time t) {
  if (t.Unix() < 0) {
    return false;
  }
  PutUint64BE(out, static_cast<uint64_t>(t.Unix()));
  return true;
}

// A field written by PutUnixSeconds, as a UTC time; nothing when its top bit is set.
inline std::optional<Time> UnixSeconds(std::span<const uint8_t> in) {
  uint64_t v = Uint64BE(in);
  if (v > static_cast<uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return Time::FromUnix(static_cast<int64_t>(v));
}

}  // namespace corvanlink::binary
