#pragma once

// Which underlay endpoints a device may report: the server stores private addresses as they are
// reported and public ones only with the edge's attestation, and never keeps addresses that no
// peer could use (loopback, link-local, multicast, the overlay's own default range).

#include <vector>

#include "platform/netip.h"
#include "platform/result.h"

namespace corvanlink::client {

// False for endpoints the server refuses whatever their source: port 0, the unspecified,
// loopback, link-local and multicast addresses, 255.255.255.255 and 10.253.0.0/16.
bool UsableEndpoint(const netip::AddrPort& endpoint);

// Addresses the server accepts without an attestation: private IPv4 (10/8, 172.16/12,
// 192.168/16), IPv4 shared address space (100.64/10) and IPv6 unique local (fc00::/7).
bool PrivateAddress(const netip::Addr& addr);

// From the given interface addresses, the endpoints (at port) to report without an attestation:
// usable and private, IPv4-mapped written as IPv4, each once, in the given order.
std::vector<netip::AddrPort> PrivateEndpoints(const std::vector<netip::Addr>& addrs, uint16_t port);

// The addresses of the host's interfaces that are up, IPv4 and IPv6, without zones.
Result<std::vector<netip::Addr>> InterfaceAddresses();

}  // namespace corvanlink::client
