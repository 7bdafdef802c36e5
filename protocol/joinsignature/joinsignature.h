#pragma once

// The device signature of a join: proof that the joining device holds the private key of the
// public key it enrols. The device signs, with that key, a message that binds the join proof's
// nonce and time stamp, the network's name and the public key, so that the signature is good
// for that one join only.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/result.h"
#include "platform/time.h"

namespace corvanlink::joinsignature {

inline const Error ErrInvalidJoinSignatureInput = NewError("invalid join device signature input");

// Its own label, so that no other message signed by a device key can be taken for this one.
inline constexpr std::string_view kLabel = "corvanlink-join-device-signature-v1";

// The signed message, every field fixed in size or prefixed with its length:
//   kLabel, one zero byte;
//   the nonce's length (2 bytes, big-endian), the nonce (16 to 64 bytes);
//   the time stamp's Unix seconds (8 bytes, big-endian two's complement) and nanoseconds
//   (4 bytes, big-endian, 0 to 999999999);
//   the network name's length (2 bytes, big-endian) and its UTF-8 bytes (1 to 64), normalised as
//   the join selector normalises it (so " Office" and "office" give the same message);
//   the device public key (32 bytes).
// ErrInvalidJoinSignatureInput for a nonce, name or key out of these bounds.
Result<std::vector<uint8_t>> Message(std::span<const uint8_t> nonce, Time timestamp,
                                     std::string_view network_name,
                                     std::span<const uint8_t> public_key);

// The device's signature over Message for its own public key.
Result<crypto::Ed25519Signature> Sign(const crypto::Ed25519PrivateKey& device_key,
                                      std::span<const uint8_t> nonce, Time timestamp,
                                      std::string_view network_name);

// True when signature is public_key's signature over Message of the other values.
bool Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> nonce, Time timestamp,
            std::string_view network_name, std::span<const uint8_t> signature);

}  // namespace corvanlink::joinsignature
