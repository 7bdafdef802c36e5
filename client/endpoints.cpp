/*
 * Decides which endpoints a device may report and lists the host's interface addresses.
 * UsableEndpoint and PrivateAddress both unmap IPv4-mapped IPv6 first, so ::ffff:a.b.c.d is judged
 * as IPv4. PrivateEndpoints filters on both checks and drops duplicates after normalizing each
 * address. InterfaceAddresses reads getifaddrs and supplies that input.
 */
#include "client/endpoints.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace corvanlink::client {
namespace {

bool inPrefix(const netip::Addr& addr, std::string_view prefix) {
  // The prefix text is parsed on every call. If it fails to parse, the result is false rather than
  // an error.
  auto p = netip::ParsePrefix(prefix);
  return p.ok() && p->Contains(addr);
}

}  // namespace

bool UsableEndpoint(const netip::AddrPort& endpoint) {
  netip::Addr a = endpoint.addr().Unmap();
  if (!a.IsValid() || endpoint.port() == 0 || a.IsUnspecified()) {
    return false;
  }
  if (a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsMulticast()) {
    return false;
  }
  return !(a.Is4() && (a.V4() == 0xFFFFFFFFu || inPrefix(a, "10.253.0.0/16")));
}

bool PrivateAddress(const netip::Addr& addr) {
  netip::Addr a = addr.Unmap();
  return a.IsPrivate() || (a.Is4() && inPrefix(a, "100.64.0.0/10"));
}

std::vector<netip::AddrPort> PrivateEndpoints(const std::vector<netip::Addr>& addrs,
                                              uint16_t port) {
  std::vector<netip::AddrPort> out;
  for (const netip::Addr& addr : addrs) {
    netip::AddrPort ep(addr.Unmap().WithZone(""), port);
    if (UsableEndpoint(ep) && PrivateAddress(ep.addr()) &&
        std::find(out.begin(), out.end(), ep) == out.end()) {
      out.push_back(ep);
    }
  }
  return out;
}

Result<std::vector<netip::Addr>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return SysError("getifaddrs", "", errno);
  }
  std::vector<netip::Addr> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Entries with no address and interfaces that are down are skipped.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    if (i->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      // The address is copied into a properly typed struct, not read through the generic pointer.
      // Families other than IPv4 and IPv6 are ignored.
      std::memcpy(&sin, i->ifa_addr, sizeof(sin));
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &sin.sin_addr, b.size());
      out.push_back(netip::Addr::From4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, i->ifa_addr, sizeof(sin6));
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &sin6.sin6_addr, b.size());
      out.push_back(netip::Addr::From16(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace corvanlink::client
