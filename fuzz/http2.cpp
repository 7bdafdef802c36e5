// The HTTP/2 frame input of the transport: after the client preface, any bytes as frames on a
// connection served by the HTTP/2 connection code (nghttp2's server session with the transport's
// settings and callbacks) and an echoing handler. An input that ends on a frame boundary is
// followed by the client's GOAWAY, so the server finishes its streams and closes; any other is
// half-closed. What the server sends is whole frames that open with its SETTINGS, never a push,
// and header blocks that decode.

#include <nghttp2/nghttp2.h>

#include "fuzz/fuzz_check.h"
#include "fuzz/transport.h"

namespace internal = corvanlink::http::internal;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kFrameHeader = 9;
constexpr uint8_t kData = 0, kHeaders = 1, kSettings = 4, kPushPromise = 5, kContinuation = 9;
constexpr uint8_t kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;

uint32_t frameLength(const uint8_t* h) { return uint32_t{h[0]} << 16 | uint32_t{h[1]} << 8 | h[2]; }

// True when the bytes are whole frames.
bool endsOnFrame(std::span<const uint8_t> b) {
  size_t pos = 0;
  while (pos + kFrameHeader <= b.size()) {
    pos += kFrameHeader + frameLength(b.data() + pos);
  }
  return pos == b.size();
}

void checkHeaderBlock(nghttp2_hd_inflater* inflater, const std::vector<uint8_t>& block) {
  const uint8_t* in = block.data();
  size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    ssize_t n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    FUZZ_CHECK(n >= 0);
    in += n;
    left -= static_cast<size_t>(n);
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      nghttp2_hd_inflate_end_headers(inflater);
      break;
    }
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && n == 0) {
      break;
    }
  }
}

void checkServerFrames(std::string_view out) {
  if (out.empty()) {
    return;
  }
  nghttp2_hd_inflater* inflater = nullptr;
  FUZZ_CHECK(nghttp2_hd_inflate_new(&inflater) == 0);
  const auto* b = reinterpret_cast<const uint8_t*>(out.data());
  size_t pos = 0;
  bool first = true;
  std::vector<uint8_t> block;
  while (pos < out.size()) {
    FUZZ_CHECK(out.size() - pos >= kFrameHeader);
    const uint8_t* h = b + pos;
    uint32_t len = frameLength(h);
    uint8_t type = h[3], flags = h[4];
    uint32_t stream =
        (uint32_t{h[5]} << 24 | uint32_t{h[6]} << 16 | uint32_t{h[7]} << 8 | h[8]) & 0x7fffffff;
    FUZZ_CHECK(out.size() - pos - kFrameHeader >= len);
    std::span<const uint8_t> payload(h + kFrameHeader, len);
    if (first) {
      FUZZ_CHECK(type == kSettings && stream == 0);
      first = false;
    }
    FUZZ_CHECK(type != kPushPromise);
    if (type == kData || type == kHeaders) {
      FUZZ_CHECK(stream != 0 && stream % 2 == 1);
    }
    if (type == kHeaders || type == kContinuation) {
      if (type == kHeaders) {
        size_t skip = 0, pad = 0;
        if ((flags & kPadded) != 0) {
          FUZZ_CHECK(!payload.empty());
          pad = payload[0];
          skip = 1;
        }
        if ((flags & kPriority) != 0) {
          skip += 5;
        }
        FUZZ_CHECK(skip + pad <= payload.size());
        payload = payload.subspan(skip, payload.size() - skip - pad);
      }
      block.insert(block.end(), payload.begin(), payload.end());
      if ((flags & kEndHeaders) != 0) {
        checkHeaderBlock(inflater, block);
        block.clear();
      }
    }
    pos += kFrameHeader + len;
  }
  nghttp2_hd_inflate_del(inflater);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* harness = new corvanlink::fuzz::TransportHarness();
  std::vector<uint8_t> input(kPreface.begin(), kPreface.end());
  input.insert(input.end(), data, data + size);
  bool whole = endsOnFrame(std::span(data, size));
  if (whole) {
    // GOAWAY, last stream 0, NO_ERROR.
    const uint8_t goaway[] = {0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    input.insert(input.end(), std::begin(goaway), std::end(goaway));
  }
  auto serve = static_cast<corvanlink::fuzz::ServeFunction>(&internal::ServeHttp2);
  std::string out = harness->Exchange(serve, input, /*half_close=*/!whole);
  checkServerFrames(out);
  return 0;
}
