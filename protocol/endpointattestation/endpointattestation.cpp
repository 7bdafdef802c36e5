#include "protocol/endpointattestation/endpointattestation.h"

#include <algorithm>

#include "platform/binary.h"
#include "platform/crypto.h"

namespace corvanlink::endpointattestation {
namespace {

constexpr std::string_view kAssociatedData = "corvanlink-endpoint-attestation-v1";

constexpr size_t kIssuedOffset = 1;
constexpr size_t kExpiresOffset = 9;
constexpr size_t kIDOffset = 17;
constexpr size_t kFamilyOffset = 49;
constexpr size_t kPortOffset = 50;
constexpr size_t kAddressOffset = 52;
constexpr uint8_t kFamily4 = 4;
constexpr uint8_t kFamily6 = 6;

bool usableKey(std::span<const uint8_t> key) {
  return key.size() == crypto::kAesKeySize && !crypto::IsAllZero(key);
}

bool putUnixSeconds(std::span<uint8_t> out, Time t) {
  if (t.Unix() < 0) {
    return false;
  }
  binary::PutUint64BE(out, static_cast<uint64_t>(t.Unix()));
  return true;
}

// A time field with its top bit clear.
bool unixSeconds(std::span<const uint8_t> in, Time* out) {
  uint64_t v = binary::Uint64BE(in);
  if (v > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  *out = Time::FromUnix(static_cast<int64_t>(v));
  return true;
}

// An IPv4-mapped IPv6 address becomes the plain IPv4 address; the zone is not carried.
netip::Addr normalizeEndpoint(const netip::Addr& addr) { return addr.Unmap().WithZone(""); }

// A mapped address is judged by its IPv4 form.
bool validEndpoint(const netip::Addr& addr, uint16_t port) {
  return addr.IsValid() && port != 0 && !addr.Unmap().IsUnspecified();
}

Result<std::array<uint8_t, kPayloadSize>> encodePayload(const Claims& c) {
  netip::Addr addr = normalizeEndpoint(c.Endpoint.addr());
  if (c.IssuedAt.IsZero() || c.ExpiresAt.IsZero() || !c.ExpiresAt.After(c.IssuedAt) ||
      c.ExpiresAt.Sub(c.IssuedAt) > kMaxLifetime || !validEndpoint(addr, c.Endpoint.port())) {
    return ErrInvalidEndpointAttestation;
  }
  std::array<uint8_t, kPayloadSize> p{};
  std::span<uint8_t> out(p);
  p[0] = kVersion;
  if (!putUnixSeconds(out.subspan(kIssuedOffset), c.IssuedAt) ||
      !putUnixSeconds(out.subspan(kExpiresOffset), c.ExpiresAt)) {
    return ErrInvalidEndpointAttestation;
  }
  std::copy(c.DiscoveryID.begin(), c.DiscoveryID.end(), p.begin() + kIDOffset);
  binary::PutUint16BE(out.subspan(kPortOffset), c.Endpoint.port());
  if (addr.Is4()) {
    p[kFamilyOffset] = kFamily4;
    auto b = addr.As4();
    std::copy(b.begin(), b.end(), p.begin() + kAddressOffset);  // twelve zero bytes follow
  } else {
    p[kFamilyOffset] = kFamily6;
    const auto& b = addr.As16();
    std::copy(b.begin(), b.end(), p.begin() + kAddressOffset);
  }
  return p;
}

bool decodeEndpoint(std::span<const uint8_t> p, netip::AddrPort* out) {
  std::span<const uint8_t> addr = p.subspan(kAddressOffset, 16);
  netip::Addr ip;
  if (p[kFamilyOffset] == kFamily4) {
    if (!crypto::IsAllZero(addr.subspan(4))) {
      return false;
    }
    ip = netip::Addr::From4({addr[0], addr[1], addr[2], addr[3]});
  } else if (p[kFamilyOffset] == kFamily6) {
    std::array<uint8_t, 16> b{};
    std::copy(addr.begin(), addr.end(), b.begin());
    ip = netip::Addr::From16(b);  // kept in IPv6 form even when IPv4-mapped
  } else {
    return false;
  }
  uint16_t port = binary::Uint16BE(p.subspan(kPortOffset));
  if (!validEndpoint(ip, port)) {
    return false;
  }
  *out = netip::AddrPort(ip, port);
  return true;
}

Result<Claims> decodePayload(std::span<const uint8_t> p) {
  Claims c;
  if (p.size() != kPayloadSize || p[0] != kVersion ||
      !unixSeconds(p.subspan(kIssuedOffset), &c.IssuedAt) ||
      !unixSeconds(p.subspan(kExpiresOffset), &c.ExpiresAt) || !decodeEndpoint(p, &c.Endpoint) ||
      c.ExpiresAt.Sub(c.IssuedAt) > kMaxLifetime) {
    return ErrInvalidEndpointAttestation;
  }
  std::copy_n(p.begin() + kIDOffset, c.DiscoveryID.size(), c.DiscoveryID.begin());
  return c;
}

// Differences are taken with Time::Sub, which saturates, so untrusted times cannot overflow.
Status validateTimes(const Claims& c, Time now, Duration skew) {
  Duration issued_ahead = c.IssuedAt.Sub(now);
  if (issued_ahead > skew || issued_ahead > kMaxIssueAhead) {
    return ErrEndpointAttestationNotYetValid;
  }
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

bool MatchesDiscoveryID(const Claims& claims, std::span<const uint8_t> discovery_id) {
  return crypto::ConstantTimeEqual(claims.DiscoveryID, discovery_id);
}

}  // namespace corvanlink::endpointattestation
