#pragma once

// Errors as values: a named error is one shared object compared by identity; wrapping keeps the
// inner error recognisable and prints as "outer: inner".

#include <memory>
#include <string>
#include <string_view>

namespace corvanlink {

class Error {
 public:
  // The error's full text, as a user sees it.
  const std::string& message() const { return rep_->message; }
  // The operating system's error number when the error came from a system call, else 0.
  int sys_errno() const;

  // True when this error is, or wraps, the very same error object as target.
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> wrapped;
    int sys_errno = 0;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;

  friend Error NewError(std::string message);
  friend Error WrapError(std::string message, const Error& inner);
  friend Error SysError(std::string_view op, std::string_view path, int err);
};

// A new error with the given text; declare named errors once, as `inline const Error`.
Error NewError(std::string message);

// An error with its own full text that still matches inner (the "%w" of a format).
Error WrapError(std::string message, const Error& inner);

// "context: inner".
Error Wrap(std::string_view context, const Error& inner);

// An operating-system error printed as "op path: reason" (or "op: reason" without a path), the
// reason in lower case ("open /etc/x.env: no such file or directory").
Error SysError(std::string_view op, std::string_view path, int err);

namespace errors {

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// True when err, or an error it wraps, came from a system call that failed with code.
bool IsErrno(const Error& err, int code);

}  // namespace errors
}  // namespace corvanlink
