/*
 * Adapts the requestproof routines to the control layer's errors. It normalises network names,
 * derives a join proof from a name and secret, and computes the selector for a name and key. It
 * also checks a network's stored selector against the one its own name and key produce.
 */
#include "server/internal/control/network_join_proof.h"

#include "platform/crypto.h"
#include "platform/strings.h"
#include "protocol/requestproof/requestproof.h"
#include "server/internal/control/errors.h"

namespace corvanlink::control {
namespace {

// Any key of another length is refused before a selector is computed.
constexpr size_t kJoinPublicKeySize = 32;

}  // namespace

Result<std::string> NormalizeNetworkName(std::string_view name) {
  auto normalized = requestproof::NormalizeNetworkName(name);
  if (!normalized) {
    return ErrNotFound;
  }
  return std::move(*normalized);
}

Result<NetworkJoinProof> DeriveNetworkJoinProof(std::string_view name, std::string_view secret) {
  auto verifier = requestproof::DeriveJoinVerifier(name, secret);
  if (!verifier) {
    // Only these two requestproof errors are translated; any other error is returned as it came.
    if (errors::Is(verifier.error(), requestproof::ErrInvalidNetworkName)) {
      return ErrNotFound;
    }
    if (errors::Is(verifier.error(), requestproof::ErrInvalidNetworkJoinSecret)) {
      return ErrInvalidJoinSecret;
    }
    return verifier.error();
  }
  // The public key bytes are copied into a vector so the result owns them.
  return NetworkJoinProof{
      std::move(verifier->Selector),
      std::vector<uint8_t>(verifier->PublicKey.begin(), verifier->PublicKey.end())};
}

Result<std::string> NetworkJoinProofSelector(std::string_view name,
                                             std::span<const uint8_t> public_key) {
  auto normalized = requestproof::NormalizeNetworkName(name);
  // A bad name and a wrong key length both become the same ErrInvalidNetworkJoinProof, unlike
  // NormalizeNetworkName's ErrNotFound.
  if (!normalized || public_key.size() != kJoinPublicKeySize) {
    return ErrInvalidNetworkJoinProof;
  }
  auto selector = requestproof::JoinSelector(*normalized, public_key);
  if (!selector) {
    return ErrInvalidNetworkJoinProof;
  }
  return std::move(*selector);
}

Result<Network> NormalizeNetworkJoinProof(const Network& network) {
  auto selector = NetworkJoinProofSelector(network.Name, network.JoinProofPublicKey);
  if (!selector) {
    return selector.error();
  }
  // The given selector is trimmed and its length compared first; the byte comparison then runs in
  // constant time.
  std::string_view given = strings::TrimSpace(network.JoinProofSelector);
  if (given.size() != selector->size() ||
      !crypto::ConstantTimeEqual(crypto::AsBytes(given), crypto::AsBytes(*selector))) {
    return ErrInvalidNetworkJoinProof;
  }
  Network n = network;
  // Cannot fail: the selector above was computed from the same name.
  n.Name = *requestproof::NormalizeNetworkName(network.Name);
  // The stored selector becomes the computed one, so whitespace around the given text is dropped.
  n.JoinProofSelector = std::move(*selector);
  return n;
}

}  // namespace corvanlink::control
