#pragma once

// The channel between a connection, which receives a request body, and the handler thread that
// reads it. Internal to the transport.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/body.h"
#include "platform/sync.h"

namespace corvanlink::http::internal {

class BodyPipe {
 public:
  struct Hooks {
    // The reader found nothing buffered and is about to wait: the connection should read more.
    std::function<void()> on_demand;
    // The reader took n bytes: the connection may open its flow-control window by n.
    std::function<void(size_t)> on_consumed;
  };

  explicit BodyPipe(Hooks hooks) : hooks_(std::move(hooks)) {}

  // Producer side.
  void Push(std::string_view data);
  void Finish();
  // Ends the body with err (readers get err from now on, even after its end was seen) and drops
  // what was buffered; returns the bytes dropped.
  size_t Abort(const Error& err);
  bool Ended() const;

  // Reader side.
  Result<size_t> Read(std::span<uint8_t> out);

 private:
  const Hooks hooks_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<std::string> chunks_ GUARDED_BY(mu_);
  size_t front_offset_ GUARDED_BY(mu_) = 0;
  size_t buffered_ GUARDED_BY(mu_) = 0;
  bool eof_ GUARDED_BY(mu_) = false;
  bool demanded_ GUARDED_BY(mu_) = false;
  std::optional<Error> err_ GUARDED_BY(mu_);
};

// The Body a handler sees, reading from a pipe.
class PipeBody : public Body {
 public:
  explicit PipeBody(std::shared_ptr<BodyPipe> pipe) : pipe_(std::move(pipe)) {}
  Result<size_t> Read(std::span<uint8_t> out) override { return pipe_->Read(out); }

 private:
  std::shared_ptr<BodyPipe> pipe_;
};

}  // namespace corvanlink::http::internal
