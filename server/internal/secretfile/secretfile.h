#pragma once

// Secret files: one secret as unpadded base64url text in a small, private, regular file, written
// once and never replaced.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/result.h"

namespace corvanlink::secretfile {

inline const Error ErrInvalidSecretFile = NewError("invalid secret file");
inline const Error ErrSecretFilePermissions = NewError("secret file permissions are too broad");

// Reads exactly size secret bytes. The file (a symbolic link is followed) must be regular, grant
// nothing to others and no write access to the group, hold the canonical encoding and at most
// two bytes of white space around it. Failures to open, stat or read are the system's errors,
// so that "does not exist" stays recognisable. The caller wipes the returned bytes.
Result<std::vector<uint8_t>> ReadBase64URL(std::string_view path, int64_t size,
                                           files::FileSystem& fs = files::Default());

// Writes a new secret file with permissions 0600 (its directory made 0700 when missing); never
// replaces an existing file: that fails with the link's EEXIST error.
Status WriteNewBase64URL(std::string_view path, std::span<const uint8_t> secret,
                         files::FileSystem& fs = files::Default());

}  // namespace corvanlink::secretfile
