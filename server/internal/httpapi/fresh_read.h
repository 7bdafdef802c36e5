#pragma once

// Reads that a write is built from.

#include "platform/context.h"

namespace corvanlink::httpapi {

// A store may answer a request's reads from what it cached when the request first read. A write
// built from a record must not rest on that: another process (the admin command) may have
// changed the record since. A read scope of its own makes the store look for such changes again.
inline Context freshRead(const Context& ctx) { return ctx.WithReadScope(); }

}  // namespace corvanlink::httpapi
