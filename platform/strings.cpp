/*
 * Text helpers for UTF-8 strings: decoding and encoding single code points, whitespace trimming,
 * case mapping through ICU, escaped quoting, splitting and integer parsing. DecodeRune underlies
 * most of them. It reports an invalid byte as U+FFFD with width 1, so callers can tell a real
 * U+FFFD (width 3) from bad input and step past one bad byte at a time.
 */
#include "platform/strings.h"

#include <unicode/uchar.h>

namespace corvanlink::strings {
namespace {

constexpr char32_t kRuneError = 0xFFFD;

// Printable for quoting: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) {
  if (r == U' ') {
    return true;
  }
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Covers the ASCII whitespace controls, NEL (0x85), no-break space (0xA0) and the Unicode space
// separators, including the run from 0x2000 to 0x200A.
bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Requires i < s.size(). Overlong forms are refused by the 0xC2 lower bound for two-byte leads and
// by the minimums 0x800 and 0x10000. Surrogates and values above 0x10FFFF fail too. Every failure
// consumes one byte. Example: bytes C3 A9 give (3 << 6) | 0x29 = 0xE9 with width 2.
DecodedRune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c0 = b(i);
  if (c0 < 0x80) {
    return {c0, 1};
  }
  size_t n = s.size() - i;
  // cont(k) checks against the bytes left after i, so a sequence cut short at the end of s fails
  // instead of reading past it.
  auto cont = [&](size_t k) { return k < n && (b(i + k) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      return {r, 3};
    }
    return {kRuneError, 1};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c0 & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                 (b(i + 3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      return {r, 4};
    }
  }
  return {kRuneError, 1};
}

// Surrogates and values above 0x10FFFF are written as U+FFFD. Example: 0x20AC gives E2, then 0x80
// | 0x02 = 82, then 0x80 | 0x2C = AC.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    r = kRuneError;
  }
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Returns a view into s, not a copy. From the front it stops at the first non-space or invalid
// byte. From the back it steps over at most three continuation bytes to find where the last
// character starts, and stops if decoding from there fails to end exactly at end.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto d = DecodeRune(s, start);
    if (!IsSpace(d.rune) || (d.rune == kRuneError && d.width == 1)) {
      break;
    }
    start += d.width;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t k = end - 1;
    while (k > start && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80 && end - k < 4) {
      --k;
    }
    auto d = DecodeRune(s, k);
    if (k + d.width != end || !IsSpace(d.rune)) {
      break;
    }
    end = k;
  }
  return s.substr(start, end - start);
}

namespace {

// Simple (one character to one character) case mapping; ASCII takes the fast path.
std::string MapCase(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size());
  const char from = upper ? 'a' : 'A';
  const char to = upper ? 'A' : 'a';
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    i += d.width;
    if (d.rune < 0x80) {
      char c = static_cast<char>(d.rune);
      out += (c >= from && c <= from + 25) ? static_cast<char>(c - from + to) : c;
      continue;
    }
    UChar32 r = static_cast<UChar32>(d.rune);
    AppendRune(out, static_cast<char32_t>(upper ? u_toupper(r) : u_tolower(r)));
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) { return MapCase(s, false); }

std::string ToUpper(std::string_view s) { return MapCase(s, true); }

// Only A to Z change. Bytes of multi-byte characters are left as they are.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x + ('a' - 'A'));
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y + ('a' - 'A'));
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

// Only a width-1 U+FFFD marks bad input, so a correctly encoded U+FFFD in s still counts as valid.
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.width == 1) {
      return false;
    }
    i += d.width;
  }
  return true;
}

// Always returns at least one piece, and every piece is a view into s. "" gives {""}, and "a,,b"
// gives "a", "", "b". A trailing separator yields a trailing empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // A backslash, a letter, then the value in `digits` hexadecimal digits.
  auto escape = [&](std::string& out, char kind, uint32_t v, int digits) {
    out += '\\';
    out += kind;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
      out += kHex[(v >> shift) & 0xF];
    }
  };
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.width == 1) {
      escape(out, 'x', static_cast<uint8_t>(s[i]), 2);
      i += 1;
      continue;
    }
    i += d.width;
    char32_t r = d.rune;
    switch (r) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\a':
        out += "\\a";
        continue;
      case U'\b':
        out += "\\b";
        continue;
      case U'\f':
        out += "\\f";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
    } else if (r < 0x80) {
      escape(out, 'x', r, 2);
    } else if (r < 0x10000) {
      escape(out, 'u', r, 4);
    } else {
      escape(out, 'U', r, 8);
    }
  }
  out += '"';
  return out;
}

// Takes an optional sign and then digits only; no spaces or base prefixes. A negative number may
// reach 9223372036854775808 in magnitude, one more than a positive one. After an overflow the scan
// goes on, so a later non-digit is reported as invalid syntax rather than out of range.
Result<int64_t> ParseInt64(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return NewError("parsing " + Quote(s) + ": " + std::string(why));
  };
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return fail("invalid syntax");
  }
  // Accumulate the magnitude unsigned so that the most negative value fits.
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  uint64_t limit = neg ? kMaxMagnitude : kMaxMagnitude - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return fail("invalid syntax");
    }
    uint64_t d = static_cast<uint64_t>(c - '0');
    // This keeps v * 10 + d within limit. With the positive limit 9223372036854775807 and v =
    // 922337203685477580, d = 7 passes because (limit - 7) / 10 equals v, but d = 8 overflows.
    if (v > (limit - d) / 10) {
      overflow = true;
    } else {
      v = v * 10 + d;
    }
  }
  if (overflow) {
    return fail("value out of range");
  }
  // ~v + 1 negates in unsigned arithmetic, and the C++20 conversion to int64_t is modular, so a
  // magnitude of 2^63 becomes the most negative int64_t.
  return neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
}

}  // namespace corvanlink::strings
