#pragma once

// Discovery tickets: sealed by the server under the edge ticket key when a session opens, carried
// opaquely by the device, opened by the edge to authenticate the device's discovery requests.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/duration.h"
#include "platform/errors.h"
#include "platform/result.h"
#include "platform/time.h"

namespace corvanlink::discoveryticket {

inline const Error ErrInvalidDiscoveryTicket = NewError("invalid discovery ticket");
inline const Error ErrDiscoveryTicketNotYetValid = NewError("discovery ticket is not yet valid");
inline const Error ErrDiscoveryTicketExpired = NewError("discovery ticket expired");

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kPayloadSize = 81;
inline constexpr size_t kSealedSize = 109;      // nonce, encrypted payload, tag
inline constexpr size_t kSealedTextSize = 146;  // base64url of the sealed bytes
// Bound on how far ahead of the opener's clock a ticket may have been issued, whatever the skew.
inline constexpr Duration kMaxIssueAhead = Duration::Seconds(30);
inline constexpr Duration kDefaultSkew = Duration::Seconds(30);

struct Claims {
  std::array<uint8_t, 32> DiscoveryID{};
  std::array<uint8_t, 32> DiscoveryKey{};
  Time IssuedAt;  // whole seconds
  Time ExpiresAt;
};

// Seals the claims under the 32-byte key with a fresh random nonce. Fails with
// ErrInvalidDiscoveryTicket for an all-zero key, a zero time, an expiry not after the issue time
// or a time before 1970; a failure of the random source is returned unchanged.
Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> key, const Claims& claims);

// Opens a sealed ticket and checks its times against now (the zero time reads the clock) with
// the given skew (zero or less means 30 seconds).
Result<Claims> Open(std::span<const uint8_t> sealed, Time now, Duration skew,
                    std::span<const uint8_t> key);

}  // namespace corvanlink::discoveryticket
