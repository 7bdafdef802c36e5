#pragma once

// The device side of membership tickets: checking a peer's ticket offline with the server's
// published ticket key.

#include <string_view>

#include "platform/duration.h"
#include "platform/errors.h"
#include "platform/result.h"
#include "platform/time.h"
#include "protocol/ticket/ticket.h"

namespace corvanlink::client {

inline const Error ErrMembershipTicketNotYetValid = NewError("membership ticket is not yet valid");
inline const Error ErrMembershipTicketExpired = NewError("membership ticket expired");

// Verifies a ticket's signature with the published key (the network's "ticketPublicKey",
// base64url of 32 bytes) and its validity period against now, allowing skew either way: valid
// from IssuedAt - skew until before ExpiresAt + skew. A bad key, text or signature is
// ticket::ErrInvalidMembershipTicket.
Result<ticket::Claims> VerifyMembershipTicket(std::string_view ticket_text,
                                              std::string_view ticket_public_key, Time now,
                                              Duration skew);

}  // namespace corvanlink::client
