#pragma once

// Context: the request context handed to store operations, carrying cancellation and a deadline
// so that a long operation can be stopped when its caller gives up.

#include <atomic>
#include <memory>
#include <optional>

#include "platform/errors.h"
#include "platform/time.h"

namespace corvanlink {

inline const Error ErrContextCanceled = NewError("context canceled");
inline const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  Context();

  // A child that is cancelled with its parent, by Cancel(), or when the deadline passes.
  Context WithDeadline(Time deadline) const;
  Context WithCancel() const;

  // Cancels this context and every child made from it. Safe from any thread.
  void Cancel() const;

  // Nothing when the context is live; else ErrContextCanceled or ErrDeadlineExceeded.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  std::optional<Time> Deadline() const;

 private:
  struct State {
    std::shared_ptr<const State> parent;
    std::atomic<bool> cancelled{false};
    std::optional<Time> deadline;
  };
  // A child of this context, with its deadline.
  std::shared_ptr<State> child() const;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace corvanlink
