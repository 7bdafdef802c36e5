/*
 * Defines the control domain's named errors as C++17 inline constants, so every translation unit
 * that includes this header shares one object per error, and a returned Status can be matched
 * against that object. Each is made once by NewError from its message text.
 */
#pragma once

// The named errors of the control domain; compared by identity.

#include "platform/errors.h"

namespace corvanlink::control {

inline const Error ErrNotFound = NewError("not found");
// An optional ability (a revision counter, a backup) that this store does not have.
inline const Error ErrNotOffered = NewError("not offered by this store");
inline const Error ErrForbidden = NewError("forbidden");
inline const Error ErrNetworkAlreadyExists = NewError("network already exists");
inline const Error ErrInvalidJoinSecret = NewError("invalid join secret");
inline const Error ErrInvalidNetworkJoinProof = NewError("invalid network join proof");
inline const Error ErrInvalidBroadcastMode = NewError("invalid broadcast mode");
inline const Error ErrInvalidUnderlayIPMode = NewError("invalid underlay IP mode");
inline const Error ErrInvalidEndpointTTL = NewError("invalid endpoint TTL");
inline const Error ErrInvalidVirtualIPv4CIDR = NewError("invalid virtual IPv4 CIDR");
inline const Error ErrInvalidNetworkMemberLimit = NewError("invalid network member limit");
inline const Error ErrNetworkMemberLimitReached = NewError("network member limit reached");
inline const Error ErrVirtualIPv4PoolExhausted = NewError("network virtual IPv4 pool is exhausted");
inline const Error ErrInvalidSessionManagerConfig =
    NewError("invalid session manager configuration");
inline const Error ErrSessionCapacityReached = NewError("session capacity reached");

}  // namespace corvanlink::control
