#pragma once

// Membership tickets: the server's Ed25519-signed statement that a device, with its public key,
// is a member of a network at a virtual IPv4 address under a policy revision, for a time.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/netip.h"
#include "platform/result.h"
#include "platform/time.h"

namespace corvanlink::ticket {

inline const Error ErrInvalidMembershipTicket = NewError("invalid membership ticket");

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kPayloadSize = 149;
inline constexpr size_t kTicketSize = 213;      // payload, then the signature
inline constexpr size_t kTicketTextSize = 284;  // base64url of the 213 bytes

// Signs a ticket with the 64-byte private key (seed then public key); returns its base64url
// text. Identifier, key and revision texts are base64url of 32 bytes; times count whole Unix
// seconds and expires_at must be later than issued_at. Every failure is
// ErrInvalidMembershipTicket.
Result<std::string> Sign(std::span<const uint8_t> private_key, std::string_view network_id,
                         std::string_view device_id, std::string_view device_public_key,
                         std::string_view virtual_ip, std::string_view policy_revision,
                         Time issued_at, Time expires_at);

// What a ticket states, as a verifier reads it.
struct Claims {
  std::string NetworkID;        // base64url, 43 characters
  std::string DeviceID;         // base64url, 43 characters
  std::string DevicePublicKey;  // base64url, 43 characters
  netip::Addr VirtualIP;
  std::string PolicyRevision;  // base64url, 43 characters
  Time IssuedAt;
  Time ExpiresAt;
};

// The verifier's side, for devices and tests (the server never parses tickets): decodes the
// text, checks the version and the signature with the published 32-byte key, and reads the
// fields. The validity period is left to the caller's clock.
Result<Claims> Verify(std::string_view ticket, std::span<const uint8_t> public_key);

using Payload = std::array<uint8_t, kPayloadSize>;

// Internal, exposed for tests.
Result<Payload> encodePayload(std::string_view network_id, std::string_view device_id,
                              std::string_view device_public_key, std::string_view virtual_ip,
                              std::string_view policy_revision, Time issued_at, Time expires_at);
// The label, a zero byte and the payload: the bytes the signature covers.
inline constexpr size_t kSigningMessageSize = 181;
using SigningMessage = std::array<uint8_t, kSigningMessageSize>;
SigningMessage signingMessage(std::span<const uint8_t, kPayloadSize> payload);

}  // namespace corvanlink::ticket
