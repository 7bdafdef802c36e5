#pragma once

// Virtual IPv4 ranges of networks and the stable allocation of member addresses inside them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/netip.h"
#include "platform/result.h"

namespace corvanlink::control {

inline constexpr std::string_view kDefaultVirtualIPv4CIDR = "10.253.0.0/16";

// Returns the range in normalised form ("10.20.0.0/16"): an IPv4 (or IPv4-mapped) prefix of
// length 16 to 24 with host bits cleared, inside 10.0.0.0/8 or 172.16.0.0/12; empty text gives
// the default range. Any failure is ErrInvalidVirtualIPv4CIDR.
Result<std::string> NormalizeVirtualIPv4CIDR(std::string_view text);

// One candidate address (dotted decimal) for the device in the network's range, strictly between
// the range's first and last addresses; the same inputs always give the same candidate.
Result<std::string> DeriveVirtualIPv4CandidateInCIDR(std::string_view cidr,
                                                     std::string_view network_id,
                                                     std::string_view device_id, uint32_t attempt);

// The first candidate, by attempt, that is not in taken (dotted-decimal texts held by other
// members); when as many attempts as the range has usable hosts all miss, the lowest usable
// address not in taken. ErrVirtualIPv4PoolExhausted only when every usable address is taken.
Result<std::string> AllocateVirtualIPv4InCIDR(std::string_view cidr, std::string_view network_id,
                                              std::string_view device_id,
                                              const std::unordered_set<std::string>& taken);

// True when address (IPv4, or IPv4-mapped IPv6) is a usable member address of the range: inside
// it and neither its first nor its last address.
bool VirtualIPv4InCIDR(std::string_view address, std::string_view cidr);

// The dotted-decimal form of address when it is a usable member address of cidr, else nothing.
// Members' addresses are stored and compared in this form, so that " 10.0.0.1" and
// "::ffff:10.0.0.1" cannot be handed to two devices as if they were different addresses.
std::optional<std::string> UsableVirtualIPv4(std::string_view address, std::string_view cidr);

// Package-internal: the addresses of the prefix that may be handed out (all but the first and
// the last); 0 for a non-IPv4 prefix or one of length 31 or 32.
int64_t usableVirtualIPv4Hosts(const netip::Prefix& prefix);

}  // namespace corvanlink::control
