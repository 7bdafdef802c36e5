#include "server/internal/httpapi/remote_host.h"

#include "platform/strings.h"

namespace corvanlink::httpapi {
namespace {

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

std::optional<std::string> trustedProxyHost(const http::Headers& headers) {
  for (std::string_view name : {"CF-Connecting-IP", "X-Real-IP"}) {
    if (headers.Has(name)) {
      if (auto host = validHost(headers.Get(name))) {
        return host;
      }
    }
  }
  if (headers.Has("X-Forwarded-For")) {
    std::string_view first = headers.Get("X-Forwarded-For");
    first = first.substr(0, first.find(','));
    if (auto host = validHost(first)) {
      return host;
    }
  }
  return std::nullopt;
}

}  // namespace corvanlink::httpapi
