#include "server/internal/control/virtual_ipv4.h"

#include <array>
#include <cstdlib>

#include "platform/netip.h"
#include "platform/strings.h"
#include "server/internal/control/errors.h"

namespace corvanlink::control {
namespace {

const std::array<netip::Prefix, 2>& PermittedBlocks() {
  static const std::array<netip::Prefix, 2> blocks = [] {
    auto ten = netip::ParsePrefix("10.0.0.0/8");
    auto one72 = netip::ParsePrefix("172.16.0.0/12");
    if (!ten || !one72) {
      std::abort();  // fixed texts; cannot fail
    }
    return std::array<netip::Prefix, 2>{*ten, *one72};
  }();
  return blocks;
}

}  // namespace

Result<std::string> NormalizeVirtualIPv4CIDR(std::string_view text) {
  std::string_view s = strings::TrimSpace(text);
  if (s.empty()) {
    return std::string(kDefaultVirtualIPv4CIDR);
  }
  auto parsed = netip::ParsePrefix(s);
  if (!parsed) {
    return ErrInvalidVirtualIPv4CIDR;
  }
  netip::Prefix prefix = *parsed;
  if (prefix.addr().Is4In6()) {
    // The length stays as written, so a mapped /104 is not read as a /8.
    if (prefix.Bits() > 32) {
      return ErrInvalidVirtualIPv4CIDR;
    }
    prefix = netip::Prefix(prefix.addr().Unmap(), prefix.Bits());
  } else if (!prefix.addr().Is4()) {
    return ErrInvalidVirtualIPv4CIDR;
  }
  prefix = prefix.Masked();
  if (prefix.Bits() < 16 || prefix.Bits() > 24) {
    return ErrInvalidVirtualIPv4CIDR;
  }
  uint32_t first = prefix.addr().V4();
  uint32_t last = first | (0xFFFFFFFFu >> prefix.Bits());
  bool inside = false;
  for (const auto& block : PermittedBlocks()) {
    if (block.Contains(prefix.addr()) && block.Contains(netip::AddrFromV4(last))) {
      inside = true;
      break;
    }
  }
  if (!inside) {
    return ErrInvalidVirtualIPv4CIDR;
  }
  return prefix.String();
}

}  // namespace corvanlink::control
