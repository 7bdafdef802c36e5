/*
 * Turns one discovery datagram into a sealed response without any I/O. responseForWithAdmission
 * runs its checks in this order: size and source, the ticket through authenticator::authenticate,
 * the request through authenticatedRequest::open, the version and time stamp, client admission,
 * and the observed endpoint. authenticatedRequest::sealResponse then seals an attestation under
 * the edge ticket key and writes the other response fields around it. It pads the result and seals
 * the whole under the ticket's discovery key, with the ticket as associated data. An
 * authenticatedRequest only views the datagram and the authenticator's key, so it must not outlive
 * either one.
 */
#include "server/internal/discovery/response.h"

#include <algorithm>

#include "platform/binary.h"
#include "protocol/endpointattestation/endpointattestation.h"

namespace corvanlink::discovery {
namespace {

using namespace discoverypacket;

// Sizes the plaintext buffers for the largest plaintext each direction can carry: the header plus
// kMaxPadding bytes, the most randomPaddingLen can return.
constexpr size_t kMaxRequestPlaintext = kRequestHeaderSize + kMaxPadding;
constexpr size_t kMaxResponsePlaintext = kResponseHeaderSize + kMaxPadding;

// Decrypts nonce | ciphertext | tag under key with the ticket as associated data.
Result<size_t> openPacket(const crypto::AesGcmKey& key, std::span<const uint8_t> packet,
                          std::span<const uint8_t> ticket, std::span<uint8_t> out) {
  // The underflow guard runs first, so the subtraction below happens only when the packet holds at
  // least a nonce and a tag. A plaintext too long for out is refused as malformed, never
  // truncated.
  if (packet.size() < kSealOverhead || packet.size() - kSealOverhead > out.size()) {
    return ErrInvalidDiscoveryPacket;
  }
  size_t len = packet.size() - kSealOverhead;
  // The first kGcmNonceSize bytes are the nonce and the rest is ciphertext plus tag. Because the
  // ticket is bound as associated data, a request moved behind a different ticket fails here.
  if (!key.Open(packet.first(crypto::kGcmNonceSize), packet.subspan(crypto::kGcmNonceSize), ticket,
                out.first(len))
           .ok()) {
    return ErrRequestNotAuthentic;
  }
  return len;
}

// The response plaintext's fields before the attestation; the attestation's place is left as it
// is.
Status responsePlaintext(Time now, const RequestID& request_id, const netip::AddrPort& observed,
                         std::span<uint8_t> out) {
  // The time is written in whole seconds, so the fraction of a sub-second now is dropped. A
  // failure from either encoder is reported as a malformed packet.
  out[0] = kResponseVersion;
  if (!binary::PutUnixSeconds(out.subspan(kTimeOffset), now) ||
      !endpointattestation::EncodeEndpoint(
          observed, out.subspan<kEndpointOffset, endpointattestation::kEndpointSize>())) {
    return ErrInvalidDiscoveryPacket;
  }
  // The request identifier is echoed back, and the client checks it when it opens the response.
  std::copy(request_id.begin(), request_id.end(), out.begin() + kIDOffset);
  return OkStatus();
}

// Pads the plaintext of length len with 0 to 128 random bytes; the new length. Padding only
// blurs the response's size, so a failing random source leaves it out rather than the answer.
size_t appendRandomPadding(std::span<uint8_t> plaintext, size_t len, const RandomSource& random) {
  // These eight bytes become the padding length, taken modulo 129. A draw of 130, for example,
  // pads by 1 byte.
  std::array<uint8_t, 8> draw{};
  if (!random(draw).ok()) {
    return len;
  }
  size_t padding = randomPaddingLen(draw);
  // This read happens even when padding is 0. The plaintext array has room for kMaxPadding bytes
  // past the header, so the subspan stays in bounds.
  if (!random(plaintext.subspan(len, padding)).ok()) {
    return len;
  }
  return len + padding;
}

// nonce | ciphertext | tag under the discovery key, with the ticket as associated data.
Result<size_t> sealTicketResponse(const crypto::AesGcmKey& key, std::span<const uint8_t> ticket,
                                  std::span<const uint8_t> plaintext, const RandomSource& random,
                                  ResponseBuffer& out) {
  // The nonce is drawn straight into the start of out, so the packet is laid out as nonce, then
  // ciphertext and tag, with no copy. Unlike a padding failure, a failure here leaves no answer.
  std::span<uint8_t> nonce = std::span(out).first(crypto::kGcmNonceSize);
  if (auto st = random(nonce); !st.ok()) {
    return st.error();
  }
  // Example: an unpadded plaintext of kResponseHeaderSize bytes gives kGcmNonceSize +
  // kResponseHeaderSize + kGcmTagSize, the smallest response.
  size_t len = crypto::kGcmNonceSize + plaintext.size() + crypto::kGcmTagSize;
  if (auto st =
          key.Seal(nonce, plaintext, ticket,
                   std::span(out).subspan(crypto::kGcmNonceSize, len - crypto::kGcmNonceSize));
      !st.ok()) {
    return st.error();
  }
  return len;
}

}  // namespace

Result<size_t> authenticatedRequest::open(std::span<uint8_t> out) const {
  return openPacket(*DiscoveryKey, Request, Ticket, out);
}

Result<size_t> authenticatedRequest::sealResponse(const RequestID& request_id,
                                                  const netip::AddrPort& observed, Time now,
                                                  const RandomSource& random,
                                                  ResponseBuffer& out) const {
  endpointattestation::Claims claims;
  claims.DiscoveryID = ID;
  claims.Endpoint = observed;
  claims.IssuedAt = now;
  // Never outlive the ticket: inside the ticket's grace period this makes the expiry not later
  // than the issue time, sealing fails and the request goes unanswered.
  Time cap = now.Add(kAttestationLifetime);
  // Example: if the ticket expires 60 s after now, the cap of now + 120 s is later, so the
  // ticket's expiry wins and the lifetime is 60 s. If the ticket expires in an hour, the 120 s cap
  // wins.
  claims.ExpiresAt = TicketExpiresAt.Before(cap) ? TicketExpiresAt : cap;
  std::array<uint8_t, kMaxResponsePlaintext> plaintext{};
  // Sealed straight into its place in the response.
  std::array<uint8_t, crypto::kGcmNonceSize> nonce{};
  // This is the first random read. The reads come in this order: attestation nonce, padding
  // length, padding, response nonce.
  if (auto st = random(nonce); !st.ok()) {
    return st.error();
  }
  auto attestation =
      std::span(plaintext).subspan<kAttestationOffset, endpointattestation::kSealedSize>();
  if (auto st = endpointattestation::SealTo(*EdgeTicketKey, claims, nonce, attestation); !st.ok()) {
    return st.error();
  }
  // This runs after SealTo and fills only the bytes outside the attestation slot, so the two
  // writes never overlap.
  if (auto st = responsePlaintext(now, request_id, observed, plaintext); !st.ok()) {
    return st.error();
  }
  // Padding begins right after the fixed header. If the random source fails here, the response is
  // still valid, just unpadded.
  size_t padded = appendRandomPadding(plaintext, kResponseHeaderSize, random);
  return sealTicketResponse(*DiscoveryKey, Ticket, std::span(plaintext).first(padded), random, out);
}

Result<authenticatedRequest> authenticator::authenticate(std::span<const uint8_t> datagram,
                                                         Time now) const {
  // A key of all zero bytes marks the authenticator unusable at construction, so every datagram is
  // refused before any parsing.
  if (!usable_) {
    return ErrAuthenticatorRequired;
  }
  // A ticket followed by at least a nonce and a tag.
  if (datagram.size() < kTicketSize + kSealOverhead) {
    return ErrInvalidDiscoveryPacket;
  }
  // Opened with kTicketSkew, so a ticket that expired within the skew is still accepted here.
  auto claims = authenticateTicket(datagram.first(kTicketSize), now);
  if (!claims.ok()) {
    return claims.error();
  }
  authenticatedRequest req;
  req.ID = claims->DiscoveryID;
  // The raw key is expanded once into a heap-owned key, which serves both opening the request and
  // sealing the response. The raw bytes in the claims are then wiped.
  req.DiscoveryKey = std::make_unique<crypto::AesGcmKey>(claims->DiscoveryKey);
  crypto::Wipe(claims->DiscoveryKey);
  // Points into the authenticator, so the authenticator must outlive the request.
  req.EdgeTicketKey = &key_;
  req.TicketExpiresAt = claims->ExpiresAt;
  req.Ticket = datagram.first(kTicketSize);
  req.Request = datagram.subspan(kTicketSize);
  return req;
}

Result<discoveryticket::Claims> authenticator::authenticateTicket(std::span<const uint8_t> ticket,
                                                                  Time now) const {
  return discoveryticket::Open(ticket, now, kTicketSkew, key_);
}

std::optional<netip::AddrPort> endpointFromUDP(const netip::AddrPort& source) {
  if (!source.addr().IsValid() || source.port() == 0) {
    return std::nullopt;
  }
  netip::Addr addr = source.addr().Unmap().WithZone("");
  if (addr.IsUnspecified()) {
    return std::nullopt;
  }
  return netip::AddrPort(std::move(addr), source.port());
}

bool freshTimestamp(std::span<const uint8_t, 8> field, Time now) {
  uint64_t sent = binary::Uint64BE(field);
  // A value above INT64_MAX cannot be a signed Unix time, so any value with the top bit set is
  // treated as stale.
  if (sent > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  // The field holds whole seconds, so the edge's clock is read at the same granularity.
  __int128 age = static_cast<__int128>(now.Unix()) - static_cast<int64_t>(sent);
  return age >= -kFreshnessSeconds && age <= kFreshnessSeconds;
}

size_t randomPaddingLen(std::span<const uint8_t, 8> random) {
  // Example: a draw of 129 gives 0 and a draw of 130 gives 1. The modulus keeps every result
  // between 0 and kMaxPadding.
  return static_cast<size_t>(binary::Uint64BE(random) % (kMaxPadding + 1));
}

Result<size_t> responseForWithAdmission(const authenticator& auth,
                                        std::span<const uint8_t> datagram,
                                        const netip::AddrPort& source, Time now,
                                        const Admission& admit, const RandomSource& random,
                                        ResponseBuffer& out) {
  // The size and the source address are checked before any cryptography runs.
  if (datagram.size() < kMinRequestSize || datagram.size() > kMaxRequestSize ||
      !source.addr().IsValid()) {
    return ErrInvalidDiscoveryPacket;
  }
  auto req = auth.authenticate(datagram, now);
  if (!req.ok()) {
    return req.error();
  }
  std::array<uint8_t, kMaxRequestPlaintext> plaintext{};
  auto len = req->open(plaintext);
  if (!len.ok()) {
    return len.error();
  }
  // A plaintext shorter than the header lacks some of the version, time and identifier fields read
  // below.
  if (*len < kRequestHeaderSize) {
    return ErrInvalidDiscoveryPacket;
  }
  if (plaintext[0] != kRequestVersion) {
    return ErrUnsupportedVersion;
  }
  if (!freshTimestamp(std::span(plaintext).subspan<kTimeOffset, 8>(), now)) {
    return ErrStaleRequest;
  }
  // Only authenticated, fresh requests spend a client's allowance.
  if (!admit(req->ID)) {
    return ErrClientRateLimited;
  }
  RequestID request_id{};
  std::copy_n(plaintext.begin() + kIDOffset, request_id.size(), request_id.begin());
  // This check comes after admission, so a request from an unusable endpoint still spends its
  // client's allowance.
  auto observed = endpointFromUDP(source);
  if (!observed) {
    return ErrUnusableEndpoint;
  }
  return req->sealResponse(request_id, *observed, now, random, out);
}

}  // namespace corvanlink::discovery
