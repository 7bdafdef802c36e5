#pragma once

// Conversions between IP addresses with ports and the socket API's address structures.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/netip.h"

namespace corvanlink::discovery {

// Fills sa for an IPv4 or IPv6 endpoint (IPv6 with the given scope); returns its length.
socklen_t ToSockaddr(const netip::AddrPort& endpoint, sockaddr_storage* sa, uint32_t scope = 0);

// The endpoint in sa: IPv4 for AF_INET, IPv6 (IPv4-mapped kept as such) for AF_INET6, invalid
// for any other family. The scope is dropped.
netip::AddrPort FromSockaddr(const sockaddr_storage& sa);

// The source address of sa as the per-source limiter's key, written into buf: dotted decimal for
// IPv4 and IPv4-mapped IPv6, the standard text of the /64's first address for other IPv6 (so
// 2001:db8:1:2::5 and 2001:db8:1:2::6 share "2001:db8:1:2::"); empty for any other family.
std::string_view SourceKey(const sockaddr_storage& sa, std::array<char, 46>& buf);

}  // namespace corvanlink::discovery
