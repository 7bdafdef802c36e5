#pragma once

// The device side of opening a session: the message a device signs with its key, and the
// fields of the session request that carry it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"
#include "platform/result.h"
#include "platform/time.h"

namespace corvanlink::client {

// "session-v1\n", the device identifier, "\n", the time stamp in UTC (RFC 3339, trailing zeros
// of the fraction dropped), "\n", then the raw nonce bytes.
std::vector<uint8_t> SessionSigningMessage(std::string_view device_id, Time timestamp,
                                           std::span<const uint8_t> nonce);

// The "timestamp", "nonce" and "signature" of a session request, as texts.
struct SessionProof {
  std::string Timestamp;
  std::string Nonce;
  std::string Signature;
};

// Signs the session message for now with a fresh 32-byte random nonce.
Result<SessionProof> SignSession(const crypto::Ed25519PrivateKey& device_key, Time now);

}  // namespace corvanlink::client
