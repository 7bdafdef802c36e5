#pragma once

// The membership ticket signing key: the server's Ed25519 private key, in its 64-byte form, kept
// in a key file of its own and created on first start.

#include <string_view>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/result.h"

namespace corvanlink::membershipkey {

inline const Error ErrInvalidMembershipSigningKey =
    NewError("invalid membership ticket signing key");

// Loads the key, creating a new key pair and its file when the file does not exist. Only the
// length is checked: the public half is used as the file holds it. Failures other than a file
// that cannot be created match ErrInvalidMembershipSigningKey and print its text, a colon, a
// blank and the cause.
Result<crypto::Ed25519PrivateKey> LoadOrCreate(std::string_view path,
                                               files::FileSystem& fs = files::Default());

}  // namespace corvanlink::membershipkey
