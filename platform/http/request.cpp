#include "platform/http/request.h"

#include "platform/http/request_target.h"

namespace corvanlink::http {

namespace {

// What a request without a body reads: its end, at once. It keeps no state, so one serves all.
class EmptyBody : public Body {
 public:
  Result<size_t> Read(std::span<uint8_t> /*out*/) override { return size_t{0}; }
};

}  // namespace

Request::Request(RequestHead head, std::unique_ptr<Body> body, Context ctx)
    : head_(std::move(head)), body_(std::move(body)), ctx_(std::move(ctx)) {}

Body& Request::body() {
  if (body_) {
    return *body_;
  }
  static EmptyBody empty;
  return empty;
}

std::string Request::EscapedPath() const { return http::EscapedPath(head_.path, head_.raw_path); }

void Request::SetBody(std::unique_ptr<Body> body) { body_ = std::move(body); }

void BufferedResponse::WriteHeader(int status) {
  if (wrote_header_) {
    return;
  }
  wrote_header_ = true;
  status_ = status;
  sent_header_ = header_;
}

void BufferedResponse::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
}

bool BufferedResponse::close_requested() const {
  return close_ || headers().HasToken("Connection", "close");
}

}  // namespace corvanlink::http
