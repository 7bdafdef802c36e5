#include "platform/http/body.h"

#include <algorithm>
#include <cstring>

namespace corvanlink::http {

Result<size_t> StringBody::Read(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), data_.size() - offset_);
  std::memcpy(out.data(), data_.data() + offset_, n);
  offset_ += n;
  return n;
}

Result<std::string> ReadAll(Body& body, int64_t max) {
  if (max < 0) {
    max = 0;
  }
  std::string out;
  uint8_t buf[16384];
  for (;;) {
    // Never ask for more than one byte past the limit, so an oversized body is not read further.
    uint64_t room = static_cast<uint64_t>(max) + 1 - out.size();
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(buf), room));
    Result<size_t> n = body.Read(std::span<uint8_t>(buf, want));
    if (!n.ok()) {
      return n.error();
    }
    if (*n == 0) {
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
    if (out.size() > static_cast<uint64_t>(max)) {
      return ErrBodyTooLarge;
    }
  }
}

}  // namespace corvanlink::http
