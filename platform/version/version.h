#pragma once

// Build identity, fixed when the program is built.

#include <string>
#include <string_view>

namespace corvanlink::version {

// The release version, for example v1.0.0-rc2.
extern const std::string_view kVersion;
// The abbreviated source commit, eight hexadecimal digits.
extern const std::string_view kCommit;
// The build time, RFC 3339 in UTC with whole seconds.
extern const std::string_view kDate;

// "<version> commit=<commit> date=<date>".
std::string String();

}  // namespace corvanlink::version
