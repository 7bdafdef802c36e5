#pragma once

// The layout of the UDP discovery datagrams between devices and the edge, shared by the device
// side that builds requests and opens responses and the edge that does the reverse.
//
// Request:  sealed discovery ticket | nonce | AES-256-GCM(request plaintext) | tag
// Response: nonce | AES-256-GCM(response plaintext) | tag
// Both are sealed under the ticket's discovery key with the 109 ticket bytes as associated data.

#include <cstddef>
#include <cstdint>

#include "platform/crypto.h"
#include "protocol/discoveryticket/discoveryticket.h"
#include "protocol/endpointattestation/endpointattestation.h"

namespace corvanlink::discoverypacket {

inline constexpr uint8_t kRequestVersion = 1;
inline constexpr uint8_t kResponseVersion = 2;

inline constexpr size_t kRequestIDSize = 16;
// Padding either side may add after the fields it must send.
inline constexpr size_t kMaxPadding = 128;

// Fields that both plaintexts begin with: version, Unix seconds, request identifier.
inline constexpr size_t kTimeOffset = 1;
inline constexpr size_t kIDOffset = 9;
inline constexpr size_t kRequestHeaderSize = kIDOffset + kRequestIDSize;  // 25

// Response plaintext after the common fields: the observed endpoint, then the attestation.
inline constexpr size_t kEndpointOffset = kRequestHeaderSize;
inline constexpr size_t kAttestationOffset = kEndpointOffset + endpointattestation::kEndpointSize;
inline constexpr size_t kResponseHeaderSize =
    kAttestationOffset + endpointattestation::kSealedSize;  // 140

inline constexpr size_t kTicketSize = discoveryticket::kSealedSize;
inline constexpr size_t kSealOverhead = crypto::kGcmNonceSize + crypto::kGcmTagSize;

inline constexpr size_t kMinRequestSize = kTicketSize + kSealOverhead + kRequestHeaderSize;
inline constexpr size_t kMaxRequestSize = kMinRequestSize + kMaxPadding;
inline constexpr size_t kMinResponseSize = kSealOverhead + kResponseHeaderSize;
inline constexpr size_t kMaxResponseSize = kMinResponseSize + kMaxPadding;

static_assert(kMinRequestSize == 162 && kMaxRequestSize == 290);
static_assert(kMinResponseSize == 168 && kMaxResponseSize == 296);

}  // namespace corvanlink::discoverypacket
