#pragma once

// How store errors become HTTP statuses: one table that every route shares, and the few errors a
// route answers otherwise, named at the call.

#include <initializer_list>

#include "platform/errors.h"
#include "platform/http/request.h"

namespace corvanlink::httpapi {

// One error that a route answers with its own status.
struct errorStatus {
  const Error& error;
  int status;
};

// The route's overrides first, then ErrNotFound 404 and ErrForbidden 403; anything else 500.
int statusOf(const Error& err, std::initializer_list<errorStatus> overrides = {});

// The status of statusOf, with no body.
void writeError(http::ResponseWriter& w, const Error& err,
                std::initializer_list<errorStatus> overrides = {});

}  // namespace corvanlink::httpapi
