/*
 * Maps an error to an HTTP status: the route's overrides first, in order, then the shared
 * store-error table, else 500. writeError sends only that status.
 */
#include "server/internal/httpapi/error_status.h"

#include "server/internal/control/errors.h"

namespace corvanlink::httpapi {
namespace {

const errorStatus kStoreErrorStatuses[] = {
    {control::ErrNotFound, 404},
    {control::ErrForbidden, 403},
};

}  // namespace

int statusOf(const Error& err, std::initializer_list<errorStatus> overrides) {
  for (const errorStatus& e : overrides) {
    // errors::Is also matches a wrapped error, so Wrap("lookup", ErrForbidden) still maps to 403.
    if (errors::Is(err, e.error)) {
      return e.status;
    }
  }
  for (const errorStatus& e : kStoreErrorStatuses) {
    if (errors::Is(err, e.error)) {
      return e.status;
    }
  }
  return 500;
}

void writeError(http::ResponseWriter& w, const Error& err,
                std::initializer_list<errorStatus> overrides) {
  w.WriteHeader(statusOf(err, overrides));
}

}  // namespace corvanlink::httpapi
