/*
 * Turns the text fields of a stored record back into checked values. For a device it returns the
 * identifier and decoded key; for a network it returns the record once its decoded join key,
 * normalised policy and selector all agree. Each function returns the first error it meets.
 */
#include "server/internal/storerecord/storerecord.h"

#include "server/internal/control/network_join_proof.h"
#include "server/internal/control/network_policy.h"
#include "server/internal/identity/identity.h"

namespace corvanlink::storerecord {

Result<StoredDeviceKey> ParseStoredDevice(std::string_view id, std::string_view public_key) {
  auto parsed = identity::ParseDeviceID(id);
  if (!parsed) {
    return parsed.error();
  }
  auto key = identity::DecodePublicKey(public_key);
  if (!key) {
    return key.error();
  }
  return StoredDeviceKey{std::move(*parsed), std::move(*key)};
}

Result<control::Network> NormalizeStoredNetwork(control::Network network,
                                                std::string_view public_key) {
  auto key = identity::DecodePublicKey(public_key);
  if (!key) {
    return key.error();
  }
  // The key is set before normalising because the join-proof step checks the selector against the
  // name and this key.
  network.JoinProofPublicKey = std::move(*key);
  auto policy = control::NormalizeNetworkPolicy(network);
  if (!policy) {
    return policy.error();
  }
  return control::NormalizeNetworkJoinProof(*policy);
}

}  // namespace corvanlink::storerecord
