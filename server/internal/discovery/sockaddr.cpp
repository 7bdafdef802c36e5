/*
 * Converts between netip endpoints and the socket API's address structures, and turns a received
 * source address into the text key of the per-source limiter, grouping IPv6 sources by /64.
 */
#include "server/internal/discovery/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace corvanlink::discovery {

// *sa is zeroed first, so fields not set below, such as the IPv6 flow label and any padding, are
// zero. Any address that is not IPv4 is written as IPv6 from its 16-byte form.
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

// Ports come back from network byte order; any other family gives a default-constructed endpoint.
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

namespace {

// Dotted decimal by hand: inet_ntop formats IPv4 through the C library's printf machinery, which
// cost the serving thread as much as the rest of its own work on a refused datagram.
std::string_view formatIPv4(const uint8_t* b, std::array<char, 46>& buf) {
  // Writes each octet without leading zeros and puts a dot after each but the last. For example,
  // 203 takes the hundreds branch: it writes '2', v becomes 3, then '0' and '3' follow. The result
  // is at most 15 characters, well within buf.
  char* p = buf.data();
  for (int i = 0; i < 4; ++i) {
    unsigned v = b[i];
    if (v >= 100) {
      *p++ = static_cast<char>('0' + v / 100);
      v %= 100;
      *p++ = static_cast<char>('0' + v / 10);
      v %= 10;
    } else if (v >= 10) {
      *p++ = static_cast<char>('0' + v / 10);
      v %= 10;
    }
    *p++ = static_cast<char>('0' + v);
    if (i < 3) {
      *p++ = '.';
    }
  }
  // The view points into buf, so it is valid only while the caller's buf lives and is not reused.
  return {buf.data(), static_cast<size_t>(p - buf.data())};
}

}  // namespace

std::string_view SourceKey(const sockaddr_storage& sa, std::array<char, 46>& buf) {
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    return formatIPv4(reinterpret_cast<const uint8_t*>(&in.sin_addr), buf);
  }
  if (sa.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr;
    // An IPv4 client of a dual-stack socket arrives as ::ffff:a.b.c.d. Keying it on the last four
    // bytes gives it the same key it would have on an IPv4 socket.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      return formatIPv4(&a.s6_addr[12], buf);
    }
    // A subscriber commonly gets a whole /64, so one client can send from any address in it.
    in6_addr prefix = a;
    // Zeroes bytes 8 to 15, keeping only the first 64 bits.
    std::fill(std::begin(prefix.s6_addr) + 8, std::end(prefix.s6_addr), 0);
    const char* text = ::inet_ntop(AF_INET6, &prefix, buf.data(), buf.size());
    // If formatting fails, the key is empty.
    return text != nullptr ? std::string_view(text) : std::string_view();
  }
  return {};
}

}  // namespace corvanlink::discovery
