#pragma once

// Inputs for the targets that open sealed data: either the bytes as they arrive (which almost
// never authenticate), or a plaintext the target seals under its fixed key first, so that the
// checks behind the decryption are reached.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/crypto.h"
#include "platform/duration.h"
#include "platform/time.h"

namespace corvanlink::fuzz {

// The edge ticket key every target uses.
inline constexpr std::array<uint8_t, 32> kEdgeKey = {
    0x3a, 0x51, 0x0c, 0x97, 0x6e, 0x22, 0xf4, 0x18, 0x85, 0xb0, 0x4d, 0x71, 0x2f, 0xe9, 0x06, 0xc3,
    0x58, 0x1b, 0xa7, 0x90, 0x3d, 0x64, 0xcf, 0x0e, 0xd2, 0x47, 0x99, 0x2c, 0x76, 0xb5, 0x1f, 0xe0};

// nonce (all 0x5a) | AES-256-GCM(plaintext) | tag, as the sealing code lays them out.
inline std::vector<uint8_t> SealNonceFirst(std::span<const uint8_t> key,
                                           std::span<const uint8_t> plaintext,
                                           std::string_view aad) {
  std::array<uint8_t, crypto::kGcmNonceSize> nonce;
  nonce.fill(0x5a);
  auto sealed = crypto::AesGcmSeal(key, nonce, plaintext, crypto::AsBytes(aad));
  FUZZ_CHECK(sealed.ok());
  std::vector<uint8_t> out(nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

// What to open, from an input whose first byte's low bit chooses: 1, the rest is a plaintext of
// exactly payload_size bytes (cut or zero-filled) sealed here under kEdgeKey; 0, the rest is the
// sealed bytes themselves. The input's length picks the skew to open with: the default (zero) or
// 90 seconds.
struct SealedInput {
  std::vector<uint8_t> sealed;
  Duration skew;
};

inline SealedInput ReadSealedInput(const uint8_t* data, size_t size, size_t payload_size,
                                   std::string_view aad) {
  SealedInput in;
  in.skew = Duration::Seconds(size % 3 == 0 ? 0 : 90);
  if (size == 0) {
    return in;
  }
  std::vector<uint8_t> rest(data + 1, data + size);
  if ((data[0] & 1) == 0) {
    in.sealed = std::move(rest);
    return in;
  }
  rest.resize(payload_size, 0);
  in.sealed = SealNonceFirst(kEdgeKey, rest, aad);
  return in;
}

// What opening promises about the times of whatever opened at now with skew (zero or less: the
// default skew): issued at most the skew and max_ahead ahead, expired less than the skew ago.
inline void CheckOpenedTimes(Time issued, Time expires, Time now, Duration skew,
                             Duration default_skew, Duration max_ahead) {
  const Duration window = skew > Duration() ? skew : default_skew;
  FUZZ_CHECK(issued.Sub(now) <= window && issued.Sub(now) <= max_ahead);
  FUZZ_CHECK(now.Sub(expires) < window);
}

}  // namespace corvanlink::fuzz
