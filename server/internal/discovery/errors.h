#pragma once

// The named errors of the discovery server.

#include "platform/errors.h"

namespace corvanlink::discovery {

// Listen was given an all-zero edge ticket key.
inline const Error ErrAuthenticatorRequired = NewError("discovery authenticator is required");
// A malformed request (wrong size, too short to hold a sealed plaintext) or a response plaintext
// that cannot be built.
inline const Error ErrInvalidDiscoveryPacket = NewError("invalid discovery packet");
// Close of a server already closed.
inline const Error ErrServerClosed = NewError("discovery server closed");

// Why a request was dropped; they never leave the package, but tests tell the checks apart.
inline const Error ErrRequestNotAuthentic = NewError("discovery request does not authenticate");
inline const Error ErrUnsupportedVersion = NewError("unsupported discovery request version");
inline const Error ErrStaleRequest = NewError("discovery request time outside the window");
inline const Error ErrClientRateLimited = NewError("discovery client rate limited");
inline const Error ErrUnusableEndpoint = NewError("unusable source endpoint");

}  // namespace corvanlink::discovery
