/*
 * Builds and checks signed membership tickets as one fixed byte layout. encodePayload packs a
 * version byte, four 32-byte fields decoded from base64url, an IPv4 address and two 8-byte
 * Unix-second times into 149 bytes. Sign signs the label-prefixed form from signingMessage with
 * Ed25519, then base64url-encodes the payload followed by the 64-byte signature. Verify rebuilds
 * that same message from the received payload, so both sides sign identical bytes, and reads the
 * fields only after the signature holds.
 */
#include "protocol/ticket/ticket.h"

#include <algorithm>

#include "platform/base64url.h"
#include "platform/binary.h"
#include "platform/crypto.h"
#include "platform/strings.h"

namespace corvanlink::ticket {
namespace {

constexpr std::string_view kLabel = "corvanlink-membership-ticket-v1";
// The 31 label bytes, one zero byte and 149 payload bytes fill the 181-byte message exactly, so
// signingMessage leaves no byte unset.
static_assert(kLabel.size() + 1 + kPayloadSize == kSigningMessageSize);

// Field offsets in the payload.
constexpr size_t kNetworkOffset = 1;
constexpr size_t kDeviceOffset = 33;
constexpr size_t kDeviceKeyOffset = 65;
constexpr size_t kAddressOffset = 97;
constexpr size_t kRevisionOffset = 101;
constexpr size_t kIssuedOffset = 133;
constexpr size_t kExpiresOffset = 141;

// Trimmed, tolerant base64url of exactly n bytes.
bool decodeFixed(std::string_view text, std::span<uint8_t> out) {
  // The text must decode to exactly out.size() bytes; on failure out is left untouched and the
  // whole ticket is refused.
  auto decoded = base64url::DecodeExact(strings::TrimSpace(text), out.size());
  if (!decoded) {
    return false;
  }
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return true;
}

}  // namespace

Result<Payload> encodePayload(std::string_view network_id, std::string_view device_id,
                              std::string_view device_public_key, std::string_view virtual_ip,
                              std::string_view policy_revision, Time issued_at, Time expires_at) {
  Payload p{};
  std::span<uint8_t> out(p);
  p[0] = kVersion;
  // Fields go into p as they pass, so a later failure leaves p partly filled; p is then dropped
  // and only the error is returned.
  if (!decodeFixed(network_id, out.subspan(kNetworkOffset, 32)) ||
      !decodeFixed(device_id, out.subspan(kDeviceOffset, 32)) ||
      !decodeFixed(device_public_key, out.subspan(kDeviceKeyOffset, 32)) ||
      !decodeFixed(policy_revision, out.subspan(kRevisionOffset, 32))) {
    return ErrInvalidMembershipTicket;
  }
  auto ip = netip::ParseAddr(strings::TrimSpace(virtual_ip));
  if (!ip.ok() || !ip->Is4() || ip->IsUnspecified()) {
    return ErrInvalidMembershipTicket;
  }
  auto v4 = ip->As4();
  std::copy(v4.begin(), v4.end(), out.begin() + kAddressOffset);
  // Expiry must be strictly later than issue. A time that PutUnixSeconds cannot store, such as one
  // before 1970 in the tests, also refuses the ticket.
  if (issued_at.IsZero() || expires_at.IsZero() || !expires_at.After(issued_at) ||
      !binary::PutUnixSeconds(out.subspan(kIssuedOffset), issued_at) ||
      !binary::PutUnixSeconds(out.subspan(kExpiresOffset), expires_at)) {
    return ErrInvalidMembershipTicket;
  }
  return p;
}

// Sign and Verify both build the signed bytes here, so changing the label or the separator
// invalidates every ticket already issued.
SigningMessage signingMessage(std::span<const uint8_t, kPayloadSize> payload) {
  SigningMessage msg{};
  std::copy(kLabel.begin(), kLabel.end(), msg.begin());
  msg[kLabel.size()] = 0;
  std::copy(payload.begin(), payload.end(), msg.begin() + kLabel.size() + 1);
  return msg;
}

Result<std::string> Sign(std::span<const uint8_t> private_key, std::string_view network_id,
                         std::string_view device_id, std::string_view device_public_key,
                         std::string_view virtual_ip, std::string_view policy_revision,
                         Time issued_at, Time expires_at) {
  // The key is 64 bytes, seed then public key; a bare 32-byte seed is refused before anything is
  // encoded.
  if (private_key.size() != crypto::kEd25519PrivateKeySize) {
    return ErrInvalidMembershipTicket;
  }
  auto payload = encodePayload(network_id, device_id, device_public_key, virtual_ip,
                               policy_revision, issued_at, expires_at);
  if (!payload.ok()) {
    return payload.error();
  }
  auto signature = crypto::Ed25519PrivateKey::FromBytes(private_key).Sign(signingMessage(*payload));
  std::array<uint8_t, kTicketSize> ticket{};
  std::copy(payload->begin(), payload->end(), ticket.begin());
  std::copy(signature.begin(), signature.end(), ticket.begin() + kPayloadSize);
  return base64url::Encode(ticket);
}

Result<Claims> Verify(std::string_view ticket, std::span<const uint8_t> public_key) {
  std::string_view text = strings::TrimSpace(ticket);
  // Checking the text length first refuses truncated or padded texts before any decoding.
  auto raw =
      text.size() == kTicketTextSize ? base64url::DecodeExact(text, kTicketSize) : std::nullopt;
  if (!raw || (*raw)[0] != kVersion || public_key.size() != crypto::kEd25519PublicKeySize) {
    return ErrInvalidMembershipTicket;
  }
  std::span<const uint8_t> bytes(*raw);
  std::span<const uint8_t, kPayloadSize> payload = bytes.first<kPayloadSize>();
  // The 64 bytes after the payload are the signature, checked against the message Sign built.
  if (!crypto::Ed25519Verify(public_key, signingMessage(payload), bytes.subspan(kPayloadSize))) {
    return ErrInvalidMembershipTicket;
  }
  auto issued = binary::UnixSeconds(payload.subspan(kIssuedOffset));
  auto expires = binary::UnixSeconds(payload.subspan(kExpiresOffset));
  if (!issued || !expires) {
    return ErrInvalidMembershipTicket;
  }
  // Fields are re-encoded from their bytes, so they match the signer's texts only when those texts
  // were canonical, unpadded and free of blanks.
  auto field = [&](size_t offset) { return base64url::Encode(payload.subspan(offset, 32)); };
  return Claims{
      .NetworkID = field(kNetworkOffset),
      .DeviceID = field(kDeviceOffset),
      .DevicePublicKey = field(kDeviceKeyOffset),
      .VirtualIP = netip::Addr::From4({payload[kAddressOffset], payload[kAddressOffset + 1],
                                       payload[kAddressOffset + 2], payload[kAddressOffset + 3]}),
      .PolicyRevision = field(kRevisionOffset),
      .IssuedAt = *issued,
      .ExpiresAt = *expires,
  };
}

}  // namespace corvanlink::ticket
