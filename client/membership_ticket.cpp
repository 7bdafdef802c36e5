#include "client/membership_ticket.h"

#include "platform/base64url.h"
#include "platform/strings.h"

namespace corvanlink::client {

// Checks the key text, then the signature, then the validity window, and returns the first failure
// it finds.
Result<ticket::Claims> VerifyMembershipTicket(std::string_view ticket_text,
                                              std::string_view ticket_public_key, Time now,
                                              Duration skew) {
  auto key = base64url::DecodeExact(strings::TrimSpace(ticket_public_key), 32);
  if (!key) {
    return ticket::ErrInvalidMembershipTicket;
  }
  auto claims = ticket::Verify(ticket_text, *key);
  if (!claims.ok()) {
    return claims;
  }
  if (claims->IssuedAt.Sub(now) > skew) {
    return ErrMembershipTicketNotYetValid;
  }
  // Using >= makes the window end exclusive: with zero skew, now equal to ExpiresAt is already
  // expired.
  if (now.Sub(claims->ExpiresAt) >= skew) {
    return ErrMembershipTicketExpired;
  }
  return claims;
}

}  // namespace corvanlink::client
