#pragma once

// A request body: a stream of bytes read once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/errors.h"
#include "platform/result.h"

namespace corvanlink::http {

inline const Error ErrBodyTooLarge = NewError("http: request body too large");
inline const Error ErrBodyReadTimeout = NewError("http: request body read timeout");
inline const Error ErrBodyAborted = NewError("http: request body aborted");

class Body {
 public:
  virtual ~Body() = default;
  // Reads up to out.size() bytes, blocking until at least one is there; 0 means the end.
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
};

// A body held in memory.
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<uint8_t> out) override;

 private:
  std::string data_;
  size_t offset_ = 0;
};

// Reads the body to its end. More than max bytes fail with ErrBodyTooLarge after reading at most
// max + 1 bytes.
Result<std::string> ReadAll(Body& body, int64_t max);

}  // namespace corvanlink::http
