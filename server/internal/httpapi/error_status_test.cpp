/*
 * Table test of statusOf covering bare and wrapped store errors, an unmatched error, and overrides
 * that either replace a table entry or leave it alone.
 */
#include "server/internal/httpapi/error_status.h"

#include <gtest/gtest.h>

#include "server/internal/control/errors.h"

namespace corvanlink::httpapi {
namespace {

TEST(StatusOf, SharedTableAndOverrides) {
  // other matches neither the table nor any override, so it must fall through to 500.
  const Error other = NewError("disk on fire");
  struct Case {
    const char* name;
    Error err;
    std::initializer_list<errorStatus> overrides;
    int want;
  };
  // An override affects only the error it names: overriding ErrNotFound leaves ErrForbidden at its
  // table status of 403.
  const Case cases[] = {
      {"not found", control::ErrNotFound, {}, 404},
      {"forbidden", control::ErrForbidden, {}, 403},
      {"wrapped keeps its status", Wrap("lookup", control::ErrForbidden), {}, 403},
      {"anything else", other, {}, 500},
      {"override wins", control::ErrNotFound, {{control::ErrNotFound, 403}}, 403},
      {"override to 500", control::ErrForbidden, {{control::ErrForbidden, 500}}, 500},
      {"override of another error leaves the table",
       control::ErrForbidden,
       {{control::ErrNotFound, 500}},
       403},
      {"override of a non-store error",
       control::ErrNetworkMemberLimitReached,
       {{control::ErrNetworkMemberLimitReached, 404}},
       404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusOf(c.err, c.overrides), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvanlink::httpapi
