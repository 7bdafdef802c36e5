#include "platform/json_text.h"

#include "platform/strings.h"

namespace corvanlink::jsontext {

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      bool safe = c >= 0x20 && c != '"' && c != '\\' &&
                  !(escape_html && (c == '<' || c == '>' || c == '&'));
      if (safe) {
        ++i;
        continue;
      }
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
    i += d.width;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

}  // namespace corvanlink::jsontext
