/*
 * Contexts form chains of shared states: each child points at its parent and starts with the
 * parent's deadline. Cancelling any ancestor, or reaching the inherited deadline, makes Err report
 * on the child, while cancelling a child leaves its parent live.
 */
#include "platform/context.h"

namespace corvanlink {

Context::Context() : state_(std::make_shared<State>()) {}

std::shared_ptr<Context::State> Context::child() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = state_->deadline;
  return s;
}

Context Context::WithDeadline(Time deadline) const {
  auto s = child();
  // A child can only tighten the deadline: with a parent deadline of 10:00, asking for 11:00 keeps
  // 10:00.
  if (!s->deadline || deadline.Before(*s->deadline)) {
    s->deadline = deadline;
  }
  return Context(std::move(s));
}

Context Context::WithCancel() const { return Context(child()); }

void Context::Cancel() const { state_->cancelled.store(true, std::memory_order_release); }

std::optional<Error> Context::Err() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancelled.load(std::memory_order_acquire)) {
      return ErrContextCanceled;
    }
  }
  // The deadline counts as passed from its exact instant on; cancellation is checked first, so it
  // is reported when both hold.
  if (state_->deadline && !Time::Now().Before(*state_->deadline)) {
    return ErrDeadlineExceeded;
  }
  return std::nullopt;
}

std::optional<Time> Context::Deadline() const { return state_->deadline; }

}  // namespace corvanlink
