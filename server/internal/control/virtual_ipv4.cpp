/*
 * Normalises a network's range text to a private IPv4 prefix and derives member addresses from a
 * SHA-256 of the network and device identifiers and an attempt counter. Every entry point that
 * takes a range first passes it through NormalizeVirtualIPv4CIDR, so all of them accept and refuse
 * the same texts. parseHostRange turns the result into a first address and a host count, and
 * candidateIn maps hash values onto that span. Allocation tries hashed candidates in attempt
 * order, then scans upward.
 */
#include "server/internal/control/virtual_ipv4.h"

#include <array>
#include <cstdlib>

#include "platform/crypto.h"
#include "platform/netip.h"
#include "platform/strings.h"
#include "server/internal/control/errors.h"

namespace corvanlink::control {
namespace {

// Built once on first use; the lambda parses the two private blocks that a range must lie wholly
// inside.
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

// A normalised range with its first address and number of usable hosts (at least 1).
struct hostRange {
  uint32_t first = 0;
  uint32_t hosts = 0;
};

// Because the text is normalised before parsing, the prefix here is masked, IPv4 and of length 16
// to 24. So first is the network address and hosts runs from 65534 for a /16 down to 254 for a
// /24; the hosts check guards the narrowing cast.
Result<hostRange> parseHostRange(std::string_view cidr) {
  auto normalized = NormalizeVirtualIPv4CIDR(cidr);
  if (!normalized) {
    return ErrInvalidVirtualIPv4CIDR;
  }
  auto prefix = netip::ParsePrefix(*normalized);
  if (!prefix) {
    return ErrInvalidVirtualIPv4CIDR;
  }
  int64_t hosts = usableVirtualIPv4Hosts(*prefix);
  if (hosts <= 0) {
    return ErrInvalidVirtualIPv4CIDR;
  }
  return hostRange{prefix->addr().V4(), static_cast<uint32_t>(hosts)};
}

// Hashes network_id, a newline, device_id, a newline and the attempt as four big-endian bytes,
// then reads the digest's first four bytes as a big-endian number. For a /24 with hosts 254, v %
// 254 is 0..253, so the result runs from .1 to .254 and never lands on the network or broadcast
// address.
uint32_t candidateIn(const hostRange& range, std::string_view network_id,
                     std::string_view device_id, uint32_t attempt) {
  const uint8_t attempt_be[4] = {static_cast<uint8_t>(attempt >> 24),
                                 static_cast<uint8_t>(attempt >> 16),
                                 static_cast<uint8_t>(attempt >> 8), static_cast<uint8_t>(attempt)};
  crypto::Sha256 h;
  h.Update(network_id).Update("\n").Update(device_id).Update("\n").Update(attempt_be);
  crypto::Digest d = h.Final();
  uint32_t v = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  return range.first + (v % range.hosts) + 1;
}

}  // namespace

// Counts every address of the prefix except the first and the last: a /24 gives 256 - 2 = 254 and
// a /30 gives 2. Lengths above 30 would give zero or less, so they are refused up front.
int64_t usableVirtualIPv4Hosts(const netip::Prefix& prefix) {
  if (!prefix.addr().Is4() || prefix.Bits() < 0 || prefix.Bits() > 30) {
    return 0;
  }
  return (int64_t{1} << (32 - prefix.Bits())) - 2;
}

Result<std::string> DeriveVirtualIPv4CandidateInCIDR(std::string_view cidr,
                                                     std::string_view network_id,
                                                     std::string_view device_id, uint32_t attempt) {
  auto range = parseHostRange(cidr);
  if (!range) {
    return range.error();
  }
  return netip::AddrFromV4(candidateIn(*range, network_id, device_id, attempt)).String();
}

Result<std::string> AllocateVirtualIPv4InCIDR(std::string_view cidr, std::string_view network_id,
                                              std::string_view device_id,
                                              const std::unordered_set<std::string>& taken) {
  auto range = parseHostRange(cidr);
  if (!range) {
    return range.error();
  }
  // Tries as many attempts as the range has usable hosts. Candidates can repeat, so these attempts
  // alone may never reach some free addresses.
  for (uint32_t attempt = 0; attempt < range->hosts; ++attempt) {
    std::string candidate =
        netip::AddrFromV4(candidateIn(*range, network_id, device_id, attempt)).String();
    if (!taken.contains(candidate)) {
      return candidate;
    }
  }
  // Hashed candidates repeat, so they can all miss the last free addresses; a join must not
  // fail while the range still has room.
  for (uint32_t host = 1; host <= range->hosts; ++host) {
    std::string candidate = netip::AddrFromV4(range->first + host).String();
    if (!taken.contains(candidate)) {
      return candidate;
    }
  }
  return ErrVirtualIPv4PoolExhausted;
}

bool VirtualIPv4InCIDR(std::string_view address, std::string_view cidr) {
  auto normalized = NormalizeVirtualIPv4CIDR(cidr);
  if (!normalized) {
    return false;
  }
  auto prefix = netip::ParsePrefix(*normalized);
  auto addr = netip::ParseAddr(strings::TrimSpace(address));
  if (!prefix || !addr) {
    return false;
  }
  netip::Addr ip = addr->Unmap();
  if (!ip.Is4() || !prefix->Contains(ip)) {
    return false;
  }
  uint32_t first = prefix->addr().V4();
  uint32_t last = first | (0xFFFFFFFFu >> prefix->Bits());
  return ip.V4() != first && ip.V4() != last;
}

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
    // Checking both the first and the last address requires the whole range, not just its start,
    // to fall inside one permitted block.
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

std::optional<std::string> UsableVirtualIPv4(std::string_view address, std::string_view cidr) {
  if (!VirtualIPv4InCIDR(address, cidr)) {
    return std::nullopt;
  }
  // Parsed again only to return the unmapped dotted-decimal spelling, since VirtualIPv4InCIDR
  // returns just a boolean.
  auto addr = netip::ParseAddr(strings::TrimSpace(address));
  if (!addr) {
    return std::nullopt;
  }
  return addr->Unmap().String();
}

}  // namespace corvanlink::control
