/*
 * Result<T> holds either a T or an Error in a variant. Success is index 0 and failure is index 1.
 * Callers test ok() or the bool conversion before using value(), operator* or operator->, and call
 * error() only on failure, since each accessor asserts. Result<void>, named Status, carries only
 * an optional Error.
 */
#pragma once

// Result<T>: a value or an Error. The expected-like type of the project (std::expected does not
// build with every compiler we support).

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/errors.h"

namespace corvanlink {

template <typename T>
class [[nodiscard]] Result {
 public:
  // With T as Error, the value and error constructors would take the same argument, so the type is
  // refused at compile time.
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is ambiguous");

  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}
  // The converting constructor lets a Result<std::string> be built from "abc". It excludes Error,
  // so errors still reach the error constructor, and Result itself, so copies and moves are not
  // taken over.
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // With asserts compiled out, calling this on an error reaches std::get, which throws
  // std::bad_variant_access.
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  // The rvalue overload moves the value out, so a temporary Result can hand over its T without a
  // copy.
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // An empty optional means success, so a default-built Status is ok.
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *err_;
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }

}  // namespace corvanlink
