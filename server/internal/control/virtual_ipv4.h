#pragma once

// Virtual IPv4 ranges of networks.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace corvanlink::control {

inline constexpr std::string_view kDefaultVirtualIPv4CIDR = "10.253.0.0/16";

// Returns the range in normalised form ("10.20.0.0/16"): an IPv4 (or IPv4-mapped) prefix of
// length 16 to 24 with host bits cleared, inside 10.0.0.0/8 or 172.16.0.0/12; empty text gives
// the default range. Any failure is ErrInvalidVirtualIPv4CIDR.
Result<std::string> NormalizeVirtualIPv4CIDR(std::string_view text);

}  // namespace corvanlink::control
