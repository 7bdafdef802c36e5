#pragma once

// Unpadded base64url (RFC 4648, URL-safe alphabet, no "=").

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanlink::base64url {

std::string Encode(std::span<const uint8_t> data);
inline std::string Encode(std::string_view data) {
  return Encode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Decodes unpadded base64url. Carriage returns and line feeds are skipped; the unused low bits of
// the last character need not be zero; "=" and any other character outside the alphabet fail.
std::optional<std::vector<uint8_t>> Decode(std::string_view text);

// Decodes only the canonical encoding: the text must equal the encoding of its decoded bytes,
// so padding, white space, line breaks and non-zero unused bits are all refused.
std::optional<std::vector<uint8_t>> DecodeCanonical(std::string_view text);

// Decodes into exactly n bytes, or nothing.
std::optional<std::vector<uint8_t>> DecodeExact(std::string_view text, size_t n);

// Length of the unpadded encoding of n bytes.
constexpr size_t EncodedLen(size_t n) { return (n * 8 + 5) / 6; }

}  // namespace corvanlink::base64url
