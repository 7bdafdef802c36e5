#pragma once

// Text helpers with the semantics the formats rely on: Unicode white space, Unicode simple
// lower-casing, UTF-8 validity.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace corvanlink::strings {

// True for the Unicode White_Space characters (ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Lower-cases every character with Unicode simple case mapping; invalid UTF-8 bytes become
// U+FFFD.
std::string ToLower(std::string_view s);
// Upper-cases every character with Unicode simple case mapping, like ToLower.
std::string ToUpper(std::string_view s);

// Lower-cases ASCII letters only.
std::string ToLowerASCII(std::string_view s);

bool EqualFoldASCII(std::string_view a, std::string_view b);

bool ValidUTF8(std::string_view s);

// Decodes one UTF-8 character at s[i]; returns U+FFFD with width 1 for an invalid sequence.
struct DecodedRune {
  char32_t rune;
  size_t width;
};
DecodedRune DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, char32_t r);

// Splits at every occurrence of sep (never empty).
std::vector<std::string_view> Split(std::string_view s, char sep);

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view View(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Quotes text the way a "%q" format does: double quotes, backslash escapes for quotes,
// backslashes and non-printable characters.
std::string Quote(std::string_view s);

// Parses a signed 64-bit decimal integer: an optional sign, then digits only; anything else,
// and any value out of range, is an error.
Result<int64_t> ParseInt64(std::string_view s);

}  // namespace corvanlink::strings
