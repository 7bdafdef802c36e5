#include "server/internal/httpapi/remote_host.h"

#include <iterator>

#include "platform/strings.h"

namespace corvanlink::httpapi {
namespace {

// A subscriber commonly gets a whole /64, so one client can send from any address in it.
constexpr int kIPv6SourcePrefixBits = 64;

std::optional<std::string> validHost(std::string_view text) {
  Result<netip::Addr> addr = netip::ParseAddr(strings::TrimSpace(text));
  if (!addr.ok() || !addr->Zone().empty()) {
    return std::nullopt;
  }
  return canonicalIP(*addr);
}

}  // namespace

std::string canonicalIP(const netip::Addr& addr) { return addr.Unmap().String(); }

std::string remoteHostFromAddr(std::string_view remote_addr) {
  std::string host(remote_addr);
  if (Result<netip::HostPort> hp = netip::SplitHostPort(remote_addr);
      hp.ok() && !hp->host.empty()) {
    host = hp->host;
  }
  if (Result<netip::Addr> addr = netip::ParseAddr(host); addr.ok()) {
    return canonicalIP(*addr);
  }
  return host;
}

std::string RateLimitSource(std::string_view host) {
  Result<netip::Addr> addr = netip::ParseAddr(host);
  if (!addr.ok() || !addr->Is6()) {
    return std::string(host);
  }
  return netip::Prefix(*addr, kIPv6SourcePrefixBits).Masked().String();
}

bool trustedProxy(std::string_view host, const std::vector<netip::Prefix>& cidrs) {
  Result<netip::Addr> addr = netip::ParseAddr(host);
  if (!addr.ok()) {
    return false;
  }
  netip::Addr ip = addr->Unmap();
  for (const netip::Prefix& p : cidrs) {
    if (p.Contains(ip)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> ForwardedClientHost(const http::Headers& headers,
                                               std::string_view header_name,
                                               const std::vector<netip::Prefix>& trusted) {
  std::vector<std::string_view> elements;
  for (std::string_view value : headers.Values(header_name)) {
    for (std::string_view element : strings::Split(value, ',')) {
      elements.push_back(element);
    }
  }
  // Each proxy appends the address of its own peer, so the elements right of the client's are
  // all trusted proxies; whatever stands left of it the client wrote itself.
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    std::optional<std::string> host = validHost(*it);
    if (!host) {
      return std::nullopt;
    }
    if (!trustedProxy(*host, trusted) || std::next(it) == elements.rend()) {
      return host;
    }
  }
  return std::nullopt;
}

}  // namespace corvanlink::httpapi
