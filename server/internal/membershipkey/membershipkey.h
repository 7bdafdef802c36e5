#pragma once

// The membership ticket signing key: the server's Ed25519 private key, in its 64-byte form, kept
// in a key file of its own and created on first start.

#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/result.h"
#include "server/internal/secretfile/secretfile.h"

namespace corvanlink::membershipkey {

inline const Error ErrInvalidMembershipSigningKey =
    NewError("invalid membership ticket signing key");

// Loads the key, creating a new key pair and its file when the file does not exist. The file's
// public half must be the one its seed gives: a wrong one would publish a ticket key that
// verifies none of the tickets. Failures other than a file that cannot be created match
// ErrInvalidMembershipSigningKey and print its text, a colon, a blank and the cause. origin, when
// given, says whether the key was loaded or created.
Result<crypto::Ed25519PrivateKey> LoadOrCreate(std::string_view path,
                                               files::FileSystem& fs = files::Default(),
                                               secretfile::KeyOrigin* origin = nullptr);

// The key's fingerprint for logs, taken over its public half.
std::string Fingerprint(const crypto::Ed25519PrivateKey& key);

}  // namespace corvanlink::membershipkey
