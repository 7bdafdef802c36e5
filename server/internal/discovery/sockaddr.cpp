#include "server/internal/discovery/sockaddr.h"

#include <netinet/in.h>

#include <cstring>

namespace corvanlink::discovery {

socklen_t ToSockaddr(const netip::AddrPort& endpoint, sockaddr_storage* sa, uint32_t scope) {
  *sa = {};
  const netip::Addr& addr = endpoint.addr();
  if (addr.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(sa);
    in->sin_family = AF_INET;
    in->sin_port = htons(endpoint.port());
    auto b = addr.As4();
    std::memcpy(&in->sin_addr, b.data(), b.size());
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(sa);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(endpoint.port());
  std::memcpy(&in6->sin6_addr, addr.As16().data(), addr.As16().size());
  in6->sin6_scope_id = scope;
  return sizeof(sockaddr_in6);
}

netip::AddrPort FromSockaddr(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, b.size());
    return netip::AddrPort(netip::Addr::From4(b), ntohs(in->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, b.size());
    return netip::AddrPort(netip::Addr::From16(b), ntohs(in6->sin6_port));
  }
  return {};
}

}  // namespace corvanlink::discovery
