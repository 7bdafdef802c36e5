#pragma once

// The named errors of the abuse controls.

#include "platform/errors.h"

namespace corvanlink::abuse {

inline const Error ErrInvalidLimiterConfig = NewError("invalid limiter configuration");

}  // namespace corvanlink::abuse
