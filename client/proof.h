#pragma once

// The device side of request proofs: the X-Request-Proof header for a request about to be sent,
// signed with the device's key or with a network's join key pair.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "platform/result.h"
#include "platform/time.h"
#include "protocol/requestproof/requestproof.h"

namespace corvanlink::client {

inline constexpr size_t kProofNonceBytes = 32;

// A request exactly as it will be sent.
struct Request {
  std::string_view Method = {};
  std::string_view Path = {};      // escaped, as on the request line
  std::string_view RawQuery = {};  // the text after "?", without it
  std::span<const uint8_t> Body = {};
  std::string_view AccessToken = {};  // the bearer token for routes that need a session, else empty
};

// A device's identifier: base64url of the SHA-256 of its public key.
std::string DeviceID(const crypto::Ed25519PublicKey& public_key);

// The join key pair of a network, from its name and join secret (600 000 PBKDF2 iterations).
Result<requestproof::JoinKeyPair> DeriveJoinKeyPair(std::string_view network_name,
                                                    std::string_view join_secret);

// Signs request proofs for one identity: a device (kind "device", identity its identifier) or a
// network's join key pair (kind "join", identity the join selector).
class ProofSigner {
 public:
  static ProofSigner ForDevice(const crypto::Ed25519PrivateKey& device_key);
  static ProofSigner ForJoin(const requestproof::JoinKeyPair& pair);

  std::string_view Kind() const { return kind_; }
  const std::string& Identity() const { return identity_; }

  // The header value with the given time and nonce (16 to 64 bytes).
  Result<std::string> Header(const Request& request, Time now,
                             std::span<const uint8_t> nonce) const;
  // The header value with the current time and a fresh random nonce.
  Result<std::string> Header(const Request& request) const;

 private:
  ProofSigner(std::string_view kind, std::string identity, const crypto::Ed25519PrivateKey& key)
      : kind_(kind), identity_(std::move(identity)), key_(key) {}

  std::string kind_;
  std::string identity_;
  crypto::Ed25519PrivateKey key_;
};

}  // namespace corvanlink::client
