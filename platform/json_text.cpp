/*
 * Turns a byte string into a quoted JSON string. Runs of bytes that need no escaping are copied
 * with one append each. A byte needing an escape first flushes the pending run [start, i), then
 * writes its escape. A 256-entry table built at compile time, one per html mode, decides which
 * bytes are plain.
 */
#include "platform/json_text.h"

#include <array>

#include "platform/strings.h"

namespace corvanlink::jsontext {
namespace {

// The bytes that are written as they are: printable ASCII except '"' and '\\', and with html
// also except '<', '>' and '&'.
constexpr std::array<bool, 256> PlainBytes(bool html) {
  // Zero-initialized, so bytes below 0x20 and from 0x80 up are never plain and take the slow path;
  // DEL (0x7F) is plain.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
  }
  return plain;
}

constexpr std::array<bool, 256> kPlain = PlainBytes(false);
constexpr std::array<bool, 256> kPlainHTML = PlainBytes(true);

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::array<bool, 256>& plain = escape_html ? kPlainHTML : kPlain;
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    // Most strings are plain from end to end: skip runs of them in a tight loop.
    while (i < s.size() && plain[static_cast<uint8_t>(s[i])]) {
      ++i;
    }
    if (i == s.size()) {
      break;
    }
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      // For example, "ab\"c" appends "ab", then \", and start moves to 3.
      out.append(s, start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    auto d = strings::DecodeRune(s, i);
    // A one-byte decode to U+FFFD marks an invalid byte, while a real U+FFFD spelled in three
    // bytes has width 3 and is kept.
    if (d.rune == 0xFFFD && d.width == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      i += 1;
      start = i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s, start, i - start);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.width;
      start = i;
      continue;
    }
    // Other multi-byte runes stay in the pending run, since start does not move.
    i += d.width;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

}  // namespace corvanlink::jsontext
