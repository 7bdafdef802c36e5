#pragma once

// The client address a request is counted under: the peer, or the forwarded client address when
// the peer is a trusted proxy.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/headers.h"
#include "platform/netip.h"

namespace corvanlink::httpapi {

// The standard text of an address, an IPv4-mapped IPv6 address as plain IPv4.
std::string canonicalIP(const netip::Addr& addr);

// The host of "host:port" (the whole text when it does not split), in canonical form when it is
// an IP address.
std::string remoteHostFromAddr(std::string_view remote_addr);

// Whether host is an IP address inside one of the prefixes.
bool trustedProxy(std::string_view host, const std::vector<netip::Prefix>& cidrs);

// What the limits key a client's requests by: an IPv4 address as it is, an IPv6 address by its
// /64 (one subscriber's whole prefix), anything else unchanged.
std::string RateLimitSource(std::string_view host);

// The client address that the trusted proxies saw, from the one header the operator's proxy
// writes: of the comma-separated elements of its fields, in order, the rightmost that is not
// inside a trusted prefix (the leftmost when all are). Nothing when the header is absent or that
// element is not an IP address without a zone.
std::optional<std::string> ForwardedClientHost(const http::Headers& headers,
                                               std::string_view header_name,
                                               const std::vector<netip::Prefix>& trusted);

}  // namespace corvanlink::httpapi
