#pragma once

// The edge's answer to one discovery datagram, computed without any I/O: the datagram, its
// source, the time and the edge ticket key in; the response bytes, or the reason for silence,
// out. The socket loop in discovery.h feeds it; tests and fuzzers call it directly.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/crypto.h"
#include "platform/duration.h"
#include "platform/netip.h"
#include "platform/result.h"
#include "platform/time.h"
#include "protocol/discoverypacket/discoverypacket.h"
#include "protocol/discoveryticket/discoveryticket.h"
#include "server/internal/discovery/errors.h"

namespace corvanlink::discovery {

using EdgeKey = std::array<uint8_t, crypto::kAesKeySize>;
using DiscoveryID = std::array<uint8_t, 32>;
using RequestID = std::array<uint8_t, discoverypacket::kRequestIDSize>;
using ResponseBuffer = std::array<uint8_t, discoverypacket::kMaxResponseSize>;

// How far the device's clock may be from the edge's, either way, in whole seconds.
inline constexpr int64_t kFreshnessSeconds = 300;
// Allowed skew when opening tickets.
inline constexpr Duration kTicketSkew = Duration::Seconds(30);
// Longest life of an attestation the edge seals.
inline constexpr Duration kAttestationLifetime = Duration::Seconds(120);

// Admits one authenticated, fresh request of the client with this discovery identifier.
using Admission = std::function<bool(const DiscoveryID&)>;
// Fills a buffer from a cryptographic random source.
using RandomSource = std::function<Status(std::span<uint8_t>)>;

// A request whose ticket opened. It views the datagram, which must outlive it.
struct authenticatedRequest {
  // The request plaintext, decrypted into out; its length.
  Result<size_t> open(std::span<uint8_t> out) const;

  // Seals an attestation of the observed endpoint and the response around it into out; returns
  // the response's length.
  Result<size_t> sealResponse(const RequestID& request_id, const netip::AddrPort& observed,
                              Time now, const RandomSource& random, ResponseBuffer& out) const;

  DiscoveryID ID{};
  // The ticket's discovery key, expanded once for both directions.
  std::unique_ptr<crypto::AesGcmKey> DiscoveryKey;
  const crypto::AesGcmKey* EdgeTicketKey = nullptr;
  Time TicketExpiresAt;
  std::span<const uint8_t> Request;  // the bytes after the ticket
  std::span<const uint8_t> Ticket;   // the 109 ticket bytes, associated data of both directions
};

// Holds the edge ticket key, expanded once, and authenticates datagrams with it.
class authenticator {
 public:
  explicit authenticator(const EdgeKey& key) : usable_(!crypto::IsAllZero(key)), key_(key) {}
  authenticator(const authenticator&) = delete;
  authenticator& operator=(const authenticator&) = delete;

  // Opens the ticket at the head of the datagram at now, with the ticket skew.
  Result<authenticatedRequest> authenticate(std::span<const uint8_t> datagram, Time now) const;

 private:
  Result<discoveryticket::Claims> authenticateTicket(std::span<const uint8_t> ticket,
                                                     Time now) const;

  const bool usable_;
  const crypto::AesGcmKey key_;
};

// The answer to one datagram from source at now, in the order of checks: size and source,
// ticket, request, version and time stamp, client admission, endpoint, attestation, padding,
// seal. Returns the response's length in out, or why nothing is to be sent.
Result<size_t> responseForWithAdmission(const authenticator& auth,
                                        std::span<const uint8_t> datagram,
                                        const netip::AddrPort& source, Time now,
                                        const Admission& admit, const RandomSource& random,
                                        ResponseBuffer& out);

// The endpoint to report for a datagram's source: IPv4-mapped addresses as plain IPv4, no zone;
// nothing for port 0 or an unspecified address.
std::optional<netip::AddrPort> endpointFromUDP(const netip::AddrPort& source);

// True when the device's time lies within the freshness window around now, in whole seconds.
bool freshTimestamp(std::span<const uint8_t, 8> field, Time now);

// 0 to 128 bytes of padding chosen from eight random bytes.
size_t randomPaddingLen(std::span<const uint8_t, 8> random);

}  // namespace corvanlink::discovery
