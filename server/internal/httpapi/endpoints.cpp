#include "server/internal/httpapi/endpoints.h"

#include "platform/strings.h"
#include "server/internal/control/virtual_ipv4.h"

namespace corvanlink::httpapi {
namespace {

netip::Prefix mustPrefix(std::string_view s) { return *netip::ParsePrefix(s); }

// Parsed once: the default virtual range is never an underlay, and carrier-grade NAT space is
// reachable without attestation like private ranges.
const netip::Prefix& defaultVirtualRange() {
  static const netip::Prefix p = mustPrefix("10.253.0.0/16");
  return p;
}
const netip::Prefix& sharedAddressSpace() {
  static const netip::Prefix p = mustPrefix("100.64.0.0/10");
  return p;
}

bool isIPv4Broadcast(const netip::Addr& a) { return a.Is4() && a.V4() == 0xffffffffu; }

}  // namespace

Result<netip::AddrPort> parseReportedEndpoint(std::string_view text) {
  Result<netip::AddrPort> parsed = netip::ParseAddrPort(strings::TrimSpace(text));
  // A zone names an interface of the reporting host, which means nothing to a peer.
  if (!parsed.ok() || parsed->addr().IsUnspecified() || parsed->port() == 0 ||
      !parsed->addr().Zone().empty()) {
    return ErrInvalidEndpoint;
  }
  netip::Addr addr = parsed->addr().Unmap();
  if (addr.IsLinkLocalUnicast() || addr.IsLoopback() || addr.IsMulticast() ||
      isIPv4Broadcast(addr) || defaultVirtualRange().Contains(addr)) {
    return ErrUnusableEndpoint;
  }
  return netip::AddrPort(addr, parsed->port());
}

bool UnattestedEndpointAllowed(const netip::AddrPort& endpoint,
                               std::span<const std::string> member_ranges) {
  netip::Addr addr = endpoint.addr().Unmap();
  if (!addr.IsPrivate() && !(addr.Is4() && sharedAddressSpace().Contains(addr))) {
    return false;
  }
  for (const std::string& cidr : member_ranges) {
    Result<std::string> normalized = control::NormalizeVirtualIPv4CIDR(cidr);
    Result<netip::Prefix> range = normalized.ok() ? netip::ParsePrefix(*normalized)
                                                  : Result<netip::Prefix>(normalized.error());
    // A range that does not parse cannot be told apart from the address: refuse.
    if (!range.ok() || range->Contains(addr)) {
      return false;
    }
  }
  return true;
}

Duration endpointFreshnessWindow(int64_t ttl_seconds) {
  if (ttl_seconds < 10 || ttl_seconds > 600) {
    return Duration::Seconds(45);
  }
  return Duration::Seconds(ttl_seconds);
}

std::vector<endpointResponse> endpointResponses(const std::vector<control::Endpoint>& endpoints,
                                                int64_t ttl_seconds, Time now) {
  const Time cutoff = now.Add(-endpointFreshnessWindow(ttl_seconds));
  std::vector<endpointResponse> out;
  for (const control::Endpoint& e : endpoints) {
    if (!e.UpdatedAt.IsZero() && !e.UpdatedAt.Before(cutoff)) {
      out.push_back({e.Addr, e.Source});
    }
  }
  return out;
}

}  // namespace corvanlink::httpapi
