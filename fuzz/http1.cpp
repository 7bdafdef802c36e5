// The HTTP/1.1 request path of the transport: any bytes as a client's side of a plain connection,
// half-closed once written, served by the connection code with an echoing handler. Everything the
// server sends back reads as a sequence of complete HTTP/1.x responses.

#include <boost/beast/http.hpp>

#include "fuzz/fuzz_check.h"
#include "fuzz/transport.h"

namespace bhttp = boost::beast::http;
namespace internal = corvanlink::http::internal;

namespace {

// The length of the response at the head of text; aborts when it is not one.
size_t responseLength(std::string_view text) {
  // A HEAD answer has no body whatever its Content-Length says; the handler marks those.
  bool head_answer = false;
  {
    bhttp::response_parser<bhttp::empty_body> header;
    header.eager(false);
    boost::system::error_code ec;
    header.put(boost::asio::buffer(text.data(), text.size()), ec);
    FUZZ_CHECK(header.is_header_done());
    head_answer = header.get().count("X-Fuzz-Head") != 0;
  }
  bhttp::response_parser<bhttp::string_body> p;
  p.eager(true);
  p.skip(head_answer);
  p.body_limit(boost::none);
  boost::system::error_code ec;
  size_t used = p.put(boost::asio::buffer(text.data(), text.size()), ec);
  FUZZ_CHECK(!ec && p.is_done());
  return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* harness = new corvanlink::fuzz::TransportHarness();
  auto serve = static_cast<corvanlink::fuzz::ServeFunction>(&internal::ServeHttp1);
  std::string out = harness->Exchange(serve, std::span(data, size), /*half_close=*/true);
  std::string_view rest = out;
  while (!rest.empty()) {
    rest.remove_prefix(responseLength(rest));
  }
  return 0;
}
