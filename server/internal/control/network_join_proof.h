#pragma once

// A network's name and join proof as the stores keep them: the normalised name, and the join
// selector and public key derived from name and join secret.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "server/internal/control/model.h"

namespace corvanlink::control {

// The normalised (trimmed, lower-cased) network name; an unusable name is ErrNotFound, since no
// network can carry it.
Result<std::string> NormalizeNetworkName(std::string_view name);

struct NetworkJoinProof {
  std::string Selector;
  std::vector<uint8_t> PublicKey;
};

// The selector and public key of the join key pair derived from name and secret (slow: the
// derivation is deliberately expensive). ErrNotFound for an unusable name, ErrInvalidJoinSecret
// for an unusable secret.
Result<NetworkJoinProof> DeriveNetworkJoinProof(std::string_view name, std::string_view secret);

// The join selector of the normalised name and a 32-byte key; any failure is
// ErrInvalidNetworkJoinProof.
Result<std::string> NetworkJoinProofSelector(std::string_view name,
                                             std::span<const uint8_t> public_key);

// The network with its name normalised and its selector checked against the one derived from
// name and key; ErrInvalidNetworkJoinProof when they do not match.
Result<Network> NormalizeNetworkJoinProof(const Network& network);

}  // namespace corvanlink::control
