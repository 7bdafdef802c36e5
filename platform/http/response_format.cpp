/*
 * Formats the HTTP/1.x status line and header block for a handler's buffered answer, and whole
 * closing error answers that the transport sends itself. FormatHttp1Head copies the handler's
 * fields that pass the name and value checks and are not connection-specific. It then adds a Date
 * field unless the handler set one, Content-Length when it is known, and a Connection field chosen
 * from keep_alive and the request's minor version.
 */
#include "platform/http/response_format.h"

#include <boost/beast/http/status.hpp>
#include <ctime>

#include "platform/strings.h"

namespace corvanlink::http::internal {

// For example 101 and 1000 both become 500, while 404 is sent as is.
int WireStatus(int status) { return status < 200 || status > 999 ? 500 : status; }

std::string ReasonPhrase(int status) {
  auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Text that is empty or begins with '<' counts as no name, so the numeric fallback is sent
  // instead.
  if (text.empty() || text.front() == '<') {
    return "status code " + std::to_string(status);
  }
  return std::string(text);
}

bool StatusAllowsBody(int status) { return status >= 200 && status != 204 && status != 304; }

std::string_view HttpDate() {
  // Each thread formats the date at most once per second without locking; the returned view points
  // into this thread's buffer and changes on its next call in a later second.
  thread_local time_t cached_second = -1;
  thread_local char cached[40];
  thread_local size_t cached_len = 0;
  time_t now = ::time(nullptr);
  if (now != cached_second) {
    tm utc{};
    ::gmtime_r(&now, &utc);
    cached_len = ::strftime(cached, sizeof(cached), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached_second = now;
  }
  return std::string_view(cached, cached_len);
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (unsigned char c : name) {
    bool token =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) {
      return false;
    }
  }
  return true;
}

bool ValidFieldValue(std::string_view value) {
  for (unsigned char c : value) {
    // Tab is the only control byte allowed, so a value can never carry CR or LF and end its header
    // line early.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return false;
    }
  }
  return true;
}

bool IsConnectionSpecific(std::string_view name) {
  for (std::string_view n : {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                             "upgrade", "content-length"}) {
    if (strings::EqualFoldASCII(name, n)) {
      return true;
    }
  }
  return false;
}

std::string FormatHttp1Head(const BufferedResponse& r, int status, int request_minor,
                            bool keep_alive, int64_t content_length) {
  std::string out;
  out.reserve(256);
  out += request_minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += ReasonPhrase(status);
  out += "\r\n";
  bool has_date = false;
  for (const Headers::Field& f : r.headers().fields()) {
    // Fields that fail a check are dropped from the answer rather than reported.
    if (IsConnectionSpecific(f.name) || !ValidFieldName(f.name) || !ValidFieldValue(f.value)) {
      continue;
    }
    has_date = has_date || strings::EqualFoldASCII(f.name, "date");
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
  }
  if (content_length >= 0) {
    out += "Content-Length: ";
    out += std::to_string(content_length);
    out += "\r\n";
  }
  // HTTP/1.1 keeps connections open by default, so only an HTTP/1.0 request needs keep-alive
  // spelled out.
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (request_minor == 0) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

std::string FormatHttp1Error(int status) {
  std::string body = std::to_string(status) + " " + ReasonPhrase(status);
  std::string out = "HTTP/1.1 " + body + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  // For 404 the body is "404 Not Found", giving Content-Length 13.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace corvanlink::http::internal
