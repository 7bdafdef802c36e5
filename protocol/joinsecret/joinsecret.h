#pragma once

// Join secret files: how an operator hands a network's join secret to the administration
// command line. A small regular file holding the secret as UTF-8 text.

#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/result.h"

namespace corvanlink::joinsecret {

inline constexpr size_t kMaxFileBytes = 4096;

// Reads the secret: the path must name a regular file itself (not a link) of at most 4096 bytes
// that is not replaced while it is opened. A leading UTF-8 byte order mark and surrounding white
// space are dropped; the rest must pass requestproof::ValidateJoinSecret. System errors are
// returned unchanged; the file rules fail with plain errors whose texts callers show. No
// permission check is made. The caller wipes the returned secret.
Result<std::string> ReadFile(std::string_view path, files::FileSystem& fs = files::Default());

}  // namespace corvanlink::joinsecret
