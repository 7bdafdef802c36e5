/*
 * Builds the X-Request-Proof header value. A ProofSigner holds a kind, an identity and an Ed25519
 * key. Header fills a requestproof::Proof from the request and time, signs the canonical message,
 * and formats the result. The overload without a time or nonce supplies the current time and 32
 * random bytes.
 */
#include "client/proof.h"

#include <array>

#include "platform/base64url.h"

namespace corvanlink::client {

std::string DeviceID(const crypto::Ed25519PublicKey& public_key) {
  // SHA-256 always gives 32 bytes, so every identifier has the same length.
  return base64url::Encode(crypto::Sha256Sum(public_key));
}

Result<requestproof::JoinKeyPair> DeriveJoinKeyPair(std::string_view network_name,
                                                    std::string_view join_secret) {
  return requestproof::deriveJoinKeyPair(network_name, join_secret);
}

ProofSigner ProofSigner::ForDevice(const crypto::Ed25519PrivateKey& device_key) {
  return ProofSigner(requestproof::kKindDevice, DeviceID(device_key.PublicKey()), device_key);
}

ProofSigner ProofSigner::ForJoin(const requestproof::JoinKeyPair& pair) {
  return ProofSigner(requestproof::kKindJoin, pair.Selector, pair.PrivateKey);
}

Result<std::string> ProofSigner::Header(const Request& request, Time now,
                                        std::span<const uint8_t> nonce) const {
  // For example, 15 or 65 bytes of nonce are refused before any signing is done.
  if (nonce.size() < requestproof::kMinNonceBytes || nonce.size() > requestproof::kMaxNonceBytes) {
    return NewError("request proof nonce must be 16 to 64 bytes");
  }
  requestproof::Proof proof;
  proof.Kind = kind_;
  proof.Identity = identity_;
  proof.Timestamp = now.UTC();
  proof.Nonce.assign(nonce.begin(), nonce.end());
  proof.BodyHash = crypto::Sha256Sum(request.Body);
  proof.BodySize = static_cast<int64_t>(request.Body.size());
  // The message is built before Signature is set, and it covers method, path, query, access token,
  // timestamp, nonce and the body's hash and size. A change to any of these after signing
  // invalidates the header.
  std::string message = requestproof::canonicalMessage(
      request.Method, request.Path, request.RawQuery, request.AccessToken, proof);
  proof.Signature = key_.Sign(crypto::AsBytes(message));
  // With identities of at most 43 characters the header stays far below the 1024-byte bound.
  return requestproof::Format(proof);
}

Result<std::string> ProofSigner::Header(const Request& request) const {
  // A 32-byte nonce lies within the 16-to-64 range, so the other overload always accepts it.
  std::array<uint8_t, kProofNonceBytes> nonce{};
  if (auto st = crypto::RandomBytes(nonce); !st.ok()) {
    return st.error();
  }
  return Header(request, Time::Now(), nonce);
}

}  // namespace corvanlink::client
