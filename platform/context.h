#pragma once

// Context: the request context handed to store operations, carrying cancellation and a deadline
// so that a long operation can be stopped when its caller gives up.

#include <atomic>
#include <cstdint>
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

  // A child for one unit of work, such as a request, whose store reads may all be served as of
  // its first one: a store that caches records then checks once within the scope, instead of
  // before every read, whether another process has changed them. Children stay in the scope.
  Context WithReadScope() const;

  // For a store with the given nonzero identity: whether it has already checked within this
  // context's read scope (never outside one), and recording that it has. Safe from any thread.
  bool ReadChecked(uint64_t store_id) const;
  void MarkReadChecked(uint64_t store_id) const;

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
    // The state of the innermost read scope, an ancestor or this one, which the parent chain
    // keeps alive; null outside any scope.
    State* scope = nullptr;
    // In a scope's own state: the store that last checked within it.
    std::atomic<uint64_t> read_checked{0};
  };
  // A child of this context, in its read scope and with its deadline.
  std::shared_ptr<State> child() const;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace corvanlink
