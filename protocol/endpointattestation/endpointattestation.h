#pragma once

// Endpoint attestations: the edge's sealed statement that a request authenticated for a discovery
// identifier came from an address and port at a time. The device carries it unread to the
// server, which opens it with the same edge ticket key.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/duration.h"
#include "platform/errors.h"
#include "platform/netip.h"
#include "platform/result.h"
#include "platform/time.h"

namespace corvanlink::endpointattestation {

inline const Error ErrInvalidEndpointAttestation = NewError("invalid endpoint attestation");
inline const Error ErrEndpointAttestationExpired = NewError("endpoint attestation expired");
inline const Error ErrEndpointAttestationNotYetValid =
    NewError("endpoint attestation is not yet valid");

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kPayloadSize = 68;
inline constexpr size_t kSealedSize = 96;       // nonce, encrypted payload, tag
inline constexpr size_t kSealedTextSize = 128;  // base64url of the sealed bytes
inline constexpr Duration kMaxLifetime = Duration::Seconds(300);
inline constexpr Duration kMaxIssueAhead = Duration::Seconds(30);
inline constexpr Duration kDefaultSkew = Duration::Seconds(30);

struct Claims {
  std::array<uint8_t, 32> DiscoveryID{};
  netip::AddrPort Endpoint;
  Time IssuedAt;  // whole seconds
  Time ExpiresAt;
};

// Seals the claims under the 32-byte key with a fresh random nonce. An IPv4-mapped address is
// sealed as plain IPv4 and a zone is dropped. Fails with ErrInvalidEndpointAttestation for an
// all-zero key, port 0, an unspecified address, zero times, an expiry not after the issue time, a
// lifetime over 300 seconds or a time before 1970; a random-source failure is returned unchanged.
Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> key, const Claims& claims);

// Opens an attestation and checks its times against now (the zero time reads the clock) with the
// given skew (zero or less means 30 seconds).
Result<Claims> Open(std::span<const uint8_t> sealed, Time now, Duration skew,
                    std::span<const uint8_t> key);

// Constant-time comparison of the attested discovery identifier with a 32-byte identifier.
bool MatchesDiscoveryID(const Claims& claims, std::span<const uint8_t> discovery_id);

// The endpoint block that attestations and the edge's discovery responses share: family (4 or
// 6), port (big-endian), then 16 address bytes (an IPv4 address followed by twelve zeros).
inline constexpr size_t kEndpointSize = 19;

// Writes a valid endpoint (a port other than 0, an address other than 0.0.0.0 or ::), an
// IPv4-mapped address as plain IPv4, without its zone; false for an invalid endpoint.
bool EncodeEndpoint(const netip::AddrPort& endpoint, std::span<uint8_t, kEndpointSize> out);

// Reads a block written by EncodeEndpoint; a family-6 address stays IPv6 even when IPv4-mapped.
// Nothing for an unknown family, non-zero filler after an IPv4 address or an invalid endpoint.
std::optional<netip::AddrPort> DecodeEndpoint(std::span<const uint8_t, kEndpointSize> in);

}  // namespace corvanlink::endpointattestation
