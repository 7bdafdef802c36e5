/*
 * Seals and opens discovery tickets with AES-256-GCM under a fixed associated-data label. Seal
 * checks the key and packs the claims into an 81-byte payload: version, issue and expiry seconds,
 * identifier and key. It then seals that payload with a random nonce. Open checks the key and
 * length, authenticates and decrypts, unpacks the payload and only then applies the time window.
 * The plaintext payload is wiped after sealing or decoding, and a rejected ticket's key copy is
 * wiped too.
 */
#include "protocol/discoveryticket/discoveryticket.h"

#include <algorithm>

#include "platform/binary.h"
#include "platform/crypto.h"

namespace corvanlink::discoveryticket {
namespace {

// Bound into each seal as associated data, so a payload sealed under another label fails to open
// even under the same key.
constexpr std::string_view kAssociatedData = "corvanlink-discovery-ticket-v1";

constexpr size_t kIssuedOffset = 1;
constexpr size_t kExpiresOffset = 9;
constexpr size_t kIDOffset = 17;
constexpr size_t kKeyOffset = 49;

bool usableKey(std::span<const uint8_t> key) {
  return key.size() == crypto::kAesKeySize && !crypto::IsAllZero(key);
}

Result<std::array<uint8_t, kPayloadSize>> encodePayload(const Claims& c) {
  std::array<uint8_t, kPayloadSize> p{};
  std::span<uint8_t> out(p);
  p[0] = kVersion;
  if (c.IssuedAt.IsZero() || c.ExpiresAt.IsZero() || !c.ExpiresAt.After(c.IssuedAt) ||
      !binary::PutUnixSeconds(out.subspan(kIssuedOffset), c.IssuedAt) ||
      !binary::PutUnixSeconds(out.subspan(kExpiresOffset), c.ExpiresAt)) {
    return ErrInvalidDiscoveryTicket;
  }
  std::copy(c.DiscoveryID.begin(), c.DiscoveryID.end(), p.begin() + kIDOffset);
  std::copy(c.DiscoveryKey.begin(), c.DiscoveryKey.end(), p.begin() + kKeyOffset);
  return p;
}

Result<Claims> decodePayload(std::span<const uint8_t> p) {
  if (p.size() != kPayloadSize || p[0] != kVersion) {
    return ErrInvalidDiscoveryTicket;
  }
  auto issued = binary::UnixSeconds(p.subspan(kIssuedOffset));
  auto expires = binary::UnixSeconds(p.subspan(kExpiresOffset));
  if (!issued || !expires) {
    return ErrInvalidDiscoveryTicket;
  }
  Claims c;
  c.IssuedAt = *issued;
  c.ExpiresAt = *expires;
  std::copy_n(p.begin() + kIDOffset, c.DiscoveryID.size(), c.DiscoveryID.begin());
  std::copy_n(p.begin() + kKeyOffset, c.DiscoveryKey.size(), c.DiscoveryKey.begin());
  return c;
}

// Differences are taken with Time::Sub, which saturates, so untrusted times cannot overflow.
Status validateTimes(const Claims& c, Time now, Duration skew) {
  // Positive when the ticket claims an issue time later than now.
  Duration issued_ahead = c.IssuedAt.Sub(now);
  if (issued_ahead > skew) {
    return ErrDiscoveryTicketNotYetValid;
  }
  // Grace after expiry is exclusive: with a 30 s skew, a now exactly 30 s past expiry already
  // counts as expired.
  if (now.Sub(c.ExpiresAt) >= skew) {
    return ErrDiscoveryTicketExpired;
  }
  // Caps what a large skew allows: with skew 60 and a ticket issued 45 s ahead, the first check
  // passes, but 45 s exceeds 30 s here.
  if (issued_ahead > kMaxIssueAhead) {
    return ErrDiscoveryTicketNotYetValid;
  }
  return OkStatus();
}

}  // namespace

Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> key, const Claims& claims) {
  if (!usableKey(key)) {
    return ErrInvalidDiscoveryTicket;
  }
  auto payload = encodePayload(claims);
  if (!payload.ok()) {
    return payload.error();
  }
  auto sealed = crypto::AesGcmSealRandomNonce(key, *payload, crypto::AsBytes(kAssociatedData));
  // The payload holds the discovery key in plain form, so it is wiped whether or not sealing
  // succeeded.
  crypto::Wipe(*payload);
  return sealed;
}

Result<Claims> Open(std::span<const uint8_t> sealed, Time now, Duration skew,
                    std::span<const uint8_t> key) {
  if (!usableKey(key) || sealed.size() != kSealedSize) {
    return ErrInvalidDiscoveryTicket;
  }
  if (now.IsZero()) {
    now = Time::Now();
  }
  auto payload = crypto::AesGcmOpenNonceFirst(key, sealed, crypto::AsBytes(kAssociatedData));
  if (!payload.ok()) {
    return ErrInvalidDiscoveryTicket;
  }
  auto claims = decodePayload(*payload);
  crypto::Wipe(*payload);
  if (!claims.ok()) {
    return claims.error();
  }
  if (auto st = validateTimes(*claims, now, skew > Duration() ? skew : kDefaultSkew); !st.ok()) {
    // The claims go no further on a time failure, so their copy of the discovery key is wiped
    // first.
    crypto::Wipe(claims->DiscoveryKey);
    return st.error();
  }
  return claims;
}

}  // namespace corvanlink::discoveryticket
