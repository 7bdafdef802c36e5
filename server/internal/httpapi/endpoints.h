#pragma once

// Underlay endpoints: what a device may report, and which stored endpoints peers are shown.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/netip.h"
#include "platform/result.h"
#include "platform/time.h"
#include "server/internal/control/model.h"
#include "server/internal/httpapi/objects.h"

namespace corvanlink::httpapi {

inline const Error ErrInvalidEndpoint = NewError("invalid endpoint");
inline const Error ErrUnusableEndpoint = NewError("unusable endpoint");

inline constexpr size_t kMaxReportedEndpoints = 8;

// An address and port a peer could send to: not unspecified, port not 0, no zone, not
// link-local, loopback, multicast, the IPv4 broadcast address or the default virtual range. An
// IPv4-mapped address comes back as IPv4.
Result<netip::AddrPort> parseReportedEndpoint(std::string_view text);

// Whether an endpoint may be stored without an attestation: private ranges and 100.64.0.0/10,
// but nothing inside member_ranges, the virtual ranges (CIDR texts) of the networks the device
// belongs to, where an address names a peer in the overlay rather than an underlay host.
bool UnattestedEndpointAllowed(const netip::AddrPort& endpoint,
                               std::span<const std::string> member_ranges);

// The freshness window of a network's stored endpoint TTL: 0 or outside 10..600 means 45 s.
Duration endpointFreshnessWindow(int64_t ttl_seconds);

// The endpoints updated at or after now minus the window, in stored order.
std::vector<endpointResponse> endpointResponses(const std::vector<control::Endpoint>& endpoints,
                                                int64_t ttl_seconds, Time now);

}  // namespace corvanlink::httpapi
