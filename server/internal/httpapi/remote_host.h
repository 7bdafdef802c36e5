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

// The first acceptable client address from CF-Connecting-IP, X-Real-IP, then the first element
// of X-Forwarded-For; only IP addresses without a zone are accepted.
std::optional<std::string> trustedProxyHost(const http::Headers& headers);

}  // namespace corvanlink::httpapi
