#pragma once

// JSON string escaping shared by the logger and the file formats.

#include <string>
#include <string_view>

namespace corvanlink::jsontext {

// Appends s as a quoted JSON string. Control characters use \n, \r, \t or \u00XX; U+2028 and
// U+2029 are escaped; invalid UTF-8 becomes \ufffd. With escape_html, <, > and & are written as
// \u003c, \u003e and \u0026.
void AppendString(std::string& out, std::string_view s, bool escape_html);

inline std::string QuoteString(std::string_view s, bool escape_html = false) {
  std::string out;
  AppendString(out, s, escape_html);
  return out;
}

}  // namespace corvanlink::jsontext
