/*
 * Builds errors as chains of immutable, shared records. NewError starts a chain, WrapError and
 * Wrap put a new record in front that points at the inner one, and SysError records an errno. Is
 * and sys_errno walk a chain from the outermost record inward, so wrapping never hides an inner
 * error's identity or its system error number.
 */
#include "platform/errors.h"

#include <cctype>
#include <cstring>

namespace corvanlink {

int Error::sys_errno() const {
  // The outermost record with a nonzero number wins; a chain with none gives 0.
  for (const Rep* r = rep_.get(); r != nullptr; r = r->wrapped.get()) {
    if (r->sys_errno != 0) {
      return r->sys_errno;
    }
  }
  return 0;
}

bool Error::Is(const Error& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->wrapped.get()) {
    // Records are compared by pointer, so two errors made with the same text never match.
    if (r == target.rep_.get()) {
      return true;
    }
  }
  return false;
}

Error NewError(std::string message) {
  auto rep = std::make_shared<Error::Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error WrapError(std::string message, const Error& inner) {
  auto rep = std::make_shared<Error::Rep>();
  rep->message = std::move(message);
  rep->wrapped = inner.rep_;
  return Error(std::move(rep));
}

Error Wrap(std::string_view context, const Error& inner) {
  std::string message(context);
  message += ": ";
  message += inner.message();
  return WrapError(std::move(message), inner);
}

Error SysError(std::string_view op, std::string_view path, int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string reason = strerror_r(err, buf, sizeof(buf));
  if (!reason.empty()) {
    // Only the first character is lowered, so "No such file or directory" becomes "no such file or
    // directory".
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += reason;
  auto rep = std::make_shared<Error::Rep>();
  rep->message = std::move(message);
  rep->sys_errno = err;
  return Error(std::move(rep));
}

namespace errors {

// A zero code never matches, because 0 is what sys_errno reports for an error that did not come
// from a system call.
bool IsErrno(const Error& err, int code) { return code != 0 && err.sys_errno() == code; }

}  // namespace errors
}  // namespace corvanlink
