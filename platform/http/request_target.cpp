/*
 * Converts request targets into decoded paths and back. ParseRequestTarget refuses control bytes,
 * cuts the query at the first "?", keeps "*" as it is, strips the scheme and authority from
 * absolute form, and decodes the rest with UnescapePath. EscapedPath returns the path as sent only
 * when ValidEncoded accepts its bytes and decoding it reproduces the decoded path; otherwise
 * EscapePath rebuilds it from ShouldEscape's set.
 */
#include "platform/http/request_target.h"

#include <charconv>

namespace corvanlink::http {
namespace {

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Bytes 0x80 and above, control bytes, space and every punctuation mark not listed are escaped.
bool ShouldEscape(unsigned char c) {
  if (IsAlnum(c)) {
    return false;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    default:
      return true;
  }
}

// True when every byte of s may appear in an escaped path as sent by a client; sub-delimiters
// that EscapePath would encode are still accepted here.
bool ValidEncoded(std::string_view s) {
  // "%" passes here so that escapes survive; EscapedPath then checks whether they decode to the
  // right path.
  for (unsigned char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        if (ShouldEscape(c)) {
          return false;
        }
    }
  }
  return true;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    return true;
  }
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

Result<std::string> UnescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Exactly two hexadecimal digits follow.
    unsigned byte = 0;
    const char* digits = raw.data() + i + 1;
    // Fewer than two characters after "%", or a non-hex one among them, fails: for "/a%2", i+2
    // equals the size; "%2z" stops from_chars after one digit; "%0x" fails because from_chars
    // takes no 0x prefix.
    if (i + 2 >= raw.size() || std::from_chars(digits, digits + 2, byte, 16).ptr != digits + 2) {
      return ErrInvalidRequestTarget;
    }
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (ShouldEscape(c)) {
      out += '%';
      // High nibble first, then low: byte 0xC3 becomes "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string EscapedPath(std::string_view path, std::string_view raw_path) {
  if (!raw_path.empty() && ValidEncoded(raw_path)) {
    Result<std::string> decoded = UnescapePath(raw_path);
    if (decoded.ok() && *decoded == path) {
      return std::string(raw_path);
    }
  }
  // EscapePath would turn the asterisk into "%2A".
  if (path == "*") {
    return "*";
  }
  return EscapePath(path);
}

Result<RequestTarget> ParseRequestTarget(std::string_view target) {
  if (target.empty()) {
    return ErrInvalidRequestTarget;
  }
  // Control bytes are refused anywhere, the query included, before the query is split off.
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) {
      return ErrInvalidRequestTarget;
    }
  }
  RequestTarget out;
  if (target == "*") {
    out.path = "*";
    out.raw_path = "*";
    return out;
  }
  std::string_view rest = target;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    size_t i = 0;
    while (i < rest.size() && IsSchemeChar(rest[i], i == 0)) {
      ++i;
    }
    if (i == 0 || rest.substr(i, 3) != "://") {
      return ErrInvalidRequestTarget;
    }
    rest = rest.substr(i + 3);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  Result<std::string> path = UnescapePath(rest);
  if (!path.ok()) {
    return path.error();
  }
  out.path = std::move(*path);
  out.raw_path = std::string(rest);
  return out;
}

}  // namespace corvanlink::http
