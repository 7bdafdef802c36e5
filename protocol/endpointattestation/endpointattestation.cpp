/*
 * Seals and opens endpoint attestations with AES-256-GCM under their own associated-data label. It
 * also encodes the 19-byte endpoint block that attestations share with discovery responses. Seal
 * checks the key and claims, then packs a 68-byte payload of version, issue and expiry seconds,
 * discovery identifier and endpoint, and seals it under a random nonce. Open checks the key and
 * length, authenticates, decodes under the same endpoint and lifetime rules, then applies the time
 * window. Encoding turns a mapped address into plain IPv4 and drops any zone, so a mapped address
 * seals the same as its IPv4 form.
 */
#include "protocol/endpointattestation/endpointattestation.h"

#include <algorithm>

#include "platform/binary.h"
#include "platform/crypto.h"

namespace corvanlink::endpointattestation {
namespace {

// Differs from the discovery ticket label, so a payload sealed for one kind never authenticates as
// the other under a shared key.
constexpr std::string_view kAssociatedData = "corvanlink-endpoint-attestation-v1";

constexpr size_t kIssuedOffset = 1;
constexpr size_t kExpiresOffset = 9;
constexpr size_t kIDOffset = 17;
constexpr size_t kEndpointOffset = 49;
// Family bytes written at the start of the endpoint block.
constexpr uint8_t kFamily4 = 4;
constexpr uint8_t kFamily6 = 6;

bool usableKey(std::span<const uint8_t> key) {
  return key.size() == crypto::kAesKeySize && !crypto::IsAllZero(key);
}

// An IPv4-mapped IPv6 address becomes the plain IPv4 address; the zone is not carried.
netip::Addr normalizeEndpoint(const netip::Addr& addr) { return addr.Unmap().WithZone(""); }

// A mapped address is judged by its IPv4 form.
bool validEndpoint(const netip::Addr& addr, uint16_t port) {
  return addr.IsValid() && port != 0 && !addr.Unmap().IsUnspecified();
}

Result<std::array<uint8_t, kPayloadSize>> encodePayload(const Claims& c) {
  std::array<uint8_t, kPayloadSize> p{};
  std::span<uint8_t> out(p);
  p[0] = kVersion;
  // A lifetime of exactly 300 s passes, while 300 s plus one nanosecond fails.
  if (c.IssuedAt.IsZero() || c.ExpiresAt.IsZero() || !c.ExpiresAt.After(c.IssuedAt) ||
      c.ExpiresAt.Sub(c.IssuedAt) > kMaxLifetime ||
      !EncodeEndpoint(c.Endpoint, out.subspan<kEndpointOffset, kEndpointSize>()) ||
      !binary::PutUnixSeconds(out.subspan(kIssuedOffset), c.IssuedAt) ||
      !binary::PutUnixSeconds(out.subspan(kExpiresOffset), c.ExpiresAt)) {
    return ErrInvalidEndpointAttestation;
  }
  std::copy(c.DiscoveryID.begin(), c.DiscoveryID.end(), p.begin() + kIDOffset);
  return p;
}

Result<Claims> decodePayload(std::span<const uint8_t> p) {
  if (p.size() != kPayloadSize || p[0] != kVersion) {
    return ErrInvalidEndpointAttestation;
  }
  auto issued = binary::UnixSeconds(p.subspan(kIssuedOffset));
  auto expires = binary::UnixSeconds(p.subspan(kExpiresOffset));
  auto endpoint = DecodeEndpoint(p.subspan<kEndpointOffset, kEndpointSize>());
  // The lifetime rule is only an upper bound: an expiry before the issue time gives a negative
  // difference and passes here.
  if (!issued || !expires || !endpoint || expires->Sub(*issued) > kMaxLifetime) {
    return ErrInvalidEndpointAttestation;
  }
  Claims c;
  c.IssuedAt = *issued;
  c.ExpiresAt = *expires;
  c.Endpoint = *endpoint;
  std::copy_n(p.begin() + kIDOffset, c.DiscoveryID.size(), c.DiscoveryID.begin());
  return c;
}

// Differences are taken with Time::Sub, which saturates, so untrusted times cannot overflow.
Status validateTimes(const Claims& c, Time now, Duration skew) {
  Duration issued_ahead = c.IssuedAt.Sub(now);
  // Either bound rejects: with skew 60, a lead of 45 s still fails on the 30 s cap.
  if (issued_ahead > skew || issued_ahead > kMaxIssueAhead) {
    return ErrEndpointAttestationNotYetValid;
  }
  // Grace is exclusive: with skew 30, an expiry 29 s ago is accepted and one 30 s ago is expired.
  if (now.Sub(c.ExpiresAt) < skew) {
    return OkStatus();
  }
  return ErrEndpointAttestationExpired;
}

}  // namespace

Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> key, const Claims& claims) {
  if (!usableKey(key)) {
    return ErrInvalidEndpointAttestation;
  }
  auto payload = encodePayload(claims);
  if (!payload.ok()) {
    return payload.error();
  }
  return crypto::AesGcmSealRandomNonce(key, *payload, crypto::AsBytes(kAssociatedData));
}

Result<Claims> Open(std::span<const uint8_t> sealed, Time now, Duration skew,
                    std::span<const uint8_t> key) {
  if (!usableKey(key) || sealed.size() != kSealedSize) {
    return ErrInvalidEndpointAttestation;
  }
  if (now.IsZero()) {
    now = Time::Now();
  }
  auto payload = crypto::AesGcmOpenNonceFirst(key, sealed, crypto::AsBytes(kAssociatedData));
  if (!payload.ok()) {
    return ErrInvalidEndpointAttestation;
  }
  auto claims = decodePayload(*payload);
  if (!claims.ok()) {
    return claims.error();
  }
  if (auto st = validateTimes(*claims, now, skew > Duration() ? skew : kDefaultSkew); !st.ok()) {
    return st.error();
  }
  return claims;
}

bool EncodeEndpoint(const netip::AddrPort& endpoint, std::span<uint8_t, kEndpointSize> out) {
  netip::Addr addr = normalizeEndpoint(endpoint.addr());
  if (!validEndpoint(addr, endpoint.port())) {
    return false;
  }
  // Zero-filling first leaves the twelve filler bytes after an IPv4 address at zero, which
  // DecodeEndpoint requires.
  std::fill(out.begin(), out.end(), 0);
  out[0] = addr.Is4() ? kFamily4 : kFamily6;
  // The port occupies bytes 1 and 2; for example, 41641 is written as A2 A9.
  binary::PutUint16BE(out.subspan<1, 2>(), endpoint.port());
  if (addr.Is4()) {
    auto b = addr.As4();
    std::copy(b.begin(), b.end(), out.begin() + 3);  // twelve zero bytes follow
  } else {
    std::copy(addr.As16().begin(), addr.As16().end(), out.begin() + 3);
  }
  return true;
}

std::optional<netip::AddrPort> DecodeEndpoint(std::span<const uint8_t, kEndpointSize> in) {
  // Bytes 3 to 18 hold the address for either family.
  std::span<const uint8_t> addr = in.subspan(3, 16);
  netip::Addr ip;
  if (in[0] == kFamily4) {
    // Only the first four bytes carry an IPv4 address; any non-zero byte in the remaining twelve
    // makes the block invalid.
    if (!crypto::IsAllZero(addr.subspan(4))) {
      return std::nullopt;
    }
    ip = netip::Addr::From4({addr[0], addr[1], addr[2], addr[3]});
  } else if (in[0] == kFamily6) {
    std::array<uint8_t, 16> b{};
    std::copy(addr.begin(), addr.end(), b.begin());
    ip = netip::Addr::From16(b);  // kept in IPv6 form even when IPv4-mapped
  } else {
    return std::nullopt;
  }
  uint16_t port = binary::Uint16BE(in.subspan<1, 2>());
  if (!validEndpoint(ip, port)) {
    return std::nullopt;
  }
  return netip::AddrPort(ip, port);
}

bool MatchesDiscoveryID(const Claims& claims, std::span<const uint8_t> discovery_id) {
  // Also false when the given identifier is not 32 bytes long, as the tests show for a 31-byte
  // one.
  return crypto::ConstantTimeEqual(claims.DiscoveryID, discovery_id);
}

}  // namespace corvanlink::endpointattestation
