#pragma once

// The edge ticket key: 32 random bytes shared by the server and the edge, which seal discovery
// tickets and endpoint attestations with it. Each loads its own copy of the same key file.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/result.h"
#include "server/internal/secretfile/secretfile.h"

namespace corvanlink::edgekey {

inline const Error ErrInvalidEdgeTicketKey = NewError("invalid edge discovery ticket key");

inline constexpr size_t kKeySize = 32;
using Key = std::array<uint8_t, kKeySize>;

// A missing file's error is returned unchanged; any other failure matches
// ErrInvalidEdgeTicketKey and prints as its text, a colon, a blank and the cause.
Result<Key> Load(std::string_view path, files::FileSystem& fs = files::Default());

// Draws a new key and stores it in a new file; never replaces an existing one.
Result<Key> Create(std::string_view path, files::FileSystem& fs = files::Default());

// Load, creating the key first when the file does not exist; origin, when given, says which.
Result<Key> LoadOrCreate(std::string_view path, files::FileSystem& fs = files::Default(),
                         secretfile::KeyOrigin* origin = nullptr);

// The key's fingerprint for logs: the server and the edge print the same one for the same key,
// so an operator can tell that their copies differ.
std::string Fingerprint(const Key& key);

}  // namespace corvanlink::edgekey
