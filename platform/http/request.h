#pragma once

// What a handler learns about a request, and the interface through which it answers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context.h"
#include "platform/http/body.h"
#include "platform/http/headers.h"

namespace corvanlink::http {

// The request line and header block of a request.
struct RequestHead {
  std::string method;
  std::string target;     // the request target as sent ("*" for a server-wide OPTIONS)
  std::string path;       // decoded
  std::string raw_path;   // as sent, escapes kept
  std::string raw_query;  // after "?", without it
  std::string host;       // Host header, or :authority on HTTP/2
  Headers headers;        // every field and every value, pseudo-header fields excluded
  // The declared body length: Content-Length, 0 when the request has no body, -1 when unknown
  // (a chunked body, or an HTTP/2 stream without content-length).
  int64_t content_length = 0;
  std::string proto = "HTTP/1.1";  // "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0"
  int proto_major = 1;
  int proto_minor = 1;
  std::string remote_addr;  // "ip:port" of the peer, IPv6 in brackets
  bool tls = false;
};

class Request {
 public:
  Request(RequestHead head, std::unique_ptr<Body> body, Context ctx = Context());

  const RequestHead& head() const { return head_; }
  const std::string& method() const { return head_.method; }
  const std::string& target() const { return head_.target; }
  const std::string& path() const { return head_.path; }
  const std::string& raw_path() const { return head_.raw_path; }
  const std::string& raw_query() const { return head_.raw_query; }
  // The path as sent when that is a valid escaping of the decoded path, else its standard
  // escaping.
  std::string EscapedPath() const;
  const std::string& host() const { return head_.host; }
  const Headers& headers() const { return head_.headers; }
  int64_t content_length() const { return head_.content_length; }
  const std::string& proto() const { return head_.proto; }
  int proto_major() const { return head_.proto_major; }
  const std::string& remote_addr() const { return head_.remote_addr; }
  bool tls() const { return head_.tls; }

  // The body, read once; bound reads with ReadAll.
  Body& body();
  void SetBody(std::unique_ptr<Body> body);

  // Cancelled when the client goes away, the stream is reset or the server closes.
  const Context& context() const { return ctx_; }
  // Replaces the context with one derived from it, so that the cancellation still reaches it.
  void SetContext(Context ctx) { ctx_ = std::move(ctx); }

 private:
  RequestHead head_;
  std::unique_ptr<Body> body_;  // null: no body
  Context ctx_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The headers to send; changes after WriteHeader have no effect.
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body, writing status 200 first when no status was written.
  virtual void Write(std::string_view data) = 0;
  // Asks that the connection be closed once this answer is sent (HTTP/1.x; a response header
  // "Connection: close" does the same). HTTP/2 ignores it.
  virtual void CloseAfterResponse() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A response kept in memory: what the transport sends once the handler returns, and what handler
// tests inspect.
class BufferedResponse : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  void CloseAfterResponse() override { close_ = true; }

  // 200 when the handler wrote nothing.
  int status() const { return wrote_header_ ? status_ : 200; }
  // The headers as they stood at WriteHeader (or now, when it was not called).
  const Headers& headers() const { return wrote_header_ ? sent_header_ : header_; }
  const std::string& body() const { return body_; }
  std::string& mutable_body() { return body_; }
  bool close_requested() const;

 private:
  Headers header_;
  Headers sent_header_;
  bool wrote_header_ = false;
  int status_ = 200;
  std::string body_;
  bool close_ = false;
};

}  // namespace corvanlink::http
