/*
 * Builds and opens the client's discovery datagrams to the edge. NewDiscoveryCredentials turns the
 * server's ticket text and the access token into the ticket bytes and the key material that the
 * other two functions share. A request is the ticket followed by an AES-GCM sealed plaintext of
 * version, time, request id and random padding. A response must open under the same key and ticket
 * and must echo the request's id.
 */
#include "client/discovery.h"

#include <algorithm>

#include "platform/base64url.h"
#include "platform/binary.h"
#include "platform/crypto.h"
#include "platform/strings.h"
#include "protocol/discoverypacket/discoverypacket.h"
#include "protocol/discoveryticket/discoveryticket.h"
#include "protocol/endpointattestation/endpointattestation.h"

namespace corvanlink::client {
using namespace discoverypacket;

Result<DiscoveryCredentials> NewDiscoveryCredentials(std::string_view ticket_text,
                                                     std::string_view access_token) {
  std::string_view text = strings::TrimSpace(ticket_text);
  // The length is checked first, so text of the wrong size is refused without decoding.
  auto ticket = text.size() == discoveryticket::kSealedTextSize
                    ? base64url::DecodeExact(text, discoveryticket::kSealedSize)
                    : std::nullopt;
  if (!ticket) {
    return discoveryticket::ErrInvalidDiscoveryTicket;
  }
  return DiscoveryCredentials{
      .Ticket = std::move(*ticket),
      .Material = discoverymaterial::Derive(access_token),
  };
}

Result<std::vector<uint8_t>> BuildDiscoveryRequest(const DiscoveryCredentials& credentials,
                                                   Time now, const RequestID& id, size_t padding) {
  if (credentials.Ticket.size() != discoveryticket::kSealedSize || padding > kMaxRequestPadding) {
    return NewError("discovery request needs a 109-byte ticket and at most 128 bytes of padding");
  }
  // The header's fields are written at fixed offsets, and the padding after them is filled with
  // random bytes.
  std::vector<uint8_t> plaintext(kRequestHeaderSize + padding);
  std::span<uint8_t> p(plaintext);
  p[0] = kRequestVersion;
  if (!binary::PutUnixSeconds(p.subspan(kTimeOffset), now)) {
    return NewError("discovery request time before 1970");
  }
  std::copy(id.begin(), id.end(), p.begin() + kIDOffset);
  if (auto st = crypto::RandomBytes(p.subspan(kRequestHeaderSize)); !st.ok()) {
    return st.error();
  }
  auto sealed = crypto::AesGcmSealRandomNonce(credentials.Material.DiscoveryKey, plaintext,
                                              credentials.Ticket);
  if (!sealed.ok()) {
    return sealed.error();
  }
  std::vector<uint8_t> datagram;
  // The ticket bytes are copied as they are, ahead of the sealed part.
  datagram.reserve(credentials.Ticket.size() + sealed->size());
  datagram.insert(datagram.end(), credentials.Ticket.begin(), credentials.Ticket.end());
  datagram.insert(datagram.end(), sealed->begin(), sealed->end());
  return datagram;
}

Result<DiscoveryResponse> OpenDiscoveryResponse(const DiscoveryCredentials& credentials,
                                                std::span<const uint8_t> datagram,
                                                const RequestID& id) {
  // Sizes are checked before decryption, so out-of-range datagrams are refused without it.
  if (datagram.size() < kMinResponseSize || datagram.size() > kMaxResponseSize) {
    return ErrInvalidDiscoveryResponse;
  }
  auto plaintext =
      crypto::AesGcmOpenNonceFirst(credentials.Material.DiscoveryKey, datagram, credentials.Ticket);
  // A failed open, a short plaintext and a wrong version all give the same error.
  if (!plaintext.ok() || plaintext->size() < kResponseHeaderSize ||
      (*plaintext)[0] != kResponseVersion) {
    return ErrInvalidDiscoveryResponse;
  }
  std::span<const uint8_t> p(*plaintext);
  auto edge_time = binary::UnixSeconds(p.subspan(kTimeOffset));
  auto observed = endpointattestation::DecodeEndpoint(
      p.subspan<kEndpointOffset, endpointattestation::kEndpointSize>());
  // A response whose id differs from the request's is refused, so a reply to another request is
  // not taken for this one.
  if (!edge_time || !observed || !std::equal(id.begin(), id.end(), p.begin() + kIDOffset)) {
    return ErrInvalidDiscoveryResponse;
  }
  // The attestation is the bytes from its offset to the header's end; plaintext after the header
  // is not read.
  return DiscoveryResponse{
      .EdgeTime = *edge_time,
      .Observed = *observed,
      .Attestation =
          std::vector<uint8_t>(p.begin() + kAttestationOffset, p.begin() + kResponseHeaderSize),
  };
}

}  // namespace corvanlink::client
