#pragma once

// The device side of UDP discovery: a request datagram that carries the session's discovery
// ticket and a small plaintext sealed with the discovery key, and the opening of the edge's
// response (the observed endpoint and the attestation to report to the server).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/netip.h"
#include "platform/result.h"
#include "platform/time.h"
#include "protocol/discoverymaterial/discoverymaterial.h"
#include "protocol/discoverypacket/discoverypacket.h"

namespace corvanlink::client {

inline const Error ErrInvalidDiscoveryResponse = NewError("invalid discovery response");

inline constexpr size_t kRequestIDSize = discoverypacket::kRequestIDSize;
inline constexpr size_t kMaxRequestPadding = discoverypacket::kMaxPadding;
inline constexpr size_t kMinRequestSize = discoverypacket::kMinRequestSize;
inline constexpr size_t kMaxRequestSize = discoverypacket::kMaxRequestSize;
inline constexpr size_t kMinResponseSize = discoverypacket::kMinResponseSize;
inline constexpr size_t kMaxResponseSize = discoverypacket::kMaxResponseSize;

using RequestID = std::array<uint8_t, kRequestIDSize>;

// What a session gives a device for discovery.
struct DiscoveryCredentials {
  std::vector<uint8_t> Ticket;           // the sealed discovery ticket, 109 bytes
  discoverymaterial::Material Material;  // derived from the session's access token
};

// From the session response's "discoveryTicket" text and "accessToken".
Result<DiscoveryCredentials> NewDiscoveryCredentials(std::string_view ticket_text,
                                                     std::string_view access_token);

// One request datagram for the device's time now, with the given identifier and 0 to 128 bytes
// of random padding.
Result<std::vector<uint8_t>> BuildDiscoveryRequest(const DiscoveryCredentials& credentials,
                                                   Time now, const RequestID& id, size_t padding);

struct DiscoveryResponse {
  Time EdgeTime;
  netip::AddrPort Observed;          // the public endpoint the edge saw
  std::vector<uint8_t> Attestation;  // 96 bytes, passed unread to the server
};

// Opens the edge's answer to the request with the given identifier; anything else, including an
// answer to another request, is ErrInvalidDiscoveryResponse.
Result<DiscoveryResponse> OpenDiscoveryResponse(const DiscoveryCredentials& credentials,
                                                std::span<const uint8_t> datagram,
                                                const RequestID& id);

}  // namespace corvanlink::client
