#pragma once

// The request target of an HTTP request split into its path (as sent and decoded) and its raw
// query, with the path escaping rules that signatures over requests rely on.

#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/result.h"

namespace corvanlink::http {

inline const Error ErrInvalidRequestTarget = NewError("invalid request target");

struct RequestTarget {
  std::string path;       // percent escapes decoded
  std::string raw_path;   // exactly as sent
  std::string raw_query;  // the text after the first "?", without it
};

// Parses origin form ("/a%20b?x=1"), absolute form ("https://host/a?x=1", the authority is
// dropped) and the asterisk ("*"). Control characters and malformed percent escapes are refused.
Result<RequestTarget> ParseRequestTarget(std::string_view target);

// Decodes percent escapes ("+" stays "+").
Result<std::string> UnescapePath(std::string_view raw);

// The standard escaping of a decoded path: letters, digits, "-_.~$&+,/:;=@" stay, every other
// byte becomes %XX with upper-case hexadecimal digits.
std::string EscapePath(std::string_view path);

// The escaped form of a path: raw_path when it is a valid escaping of path, "*" for the asterisk,
// otherwise EscapePath(path).
std::string EscapedPath(std::string_view path, std::string_view raw_path);

}  // namespace corvanlink::http
