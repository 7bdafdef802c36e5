#pragma once

// The records every part of the server exchanges. Records are values: copies share nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.h"
#include "server/internal/identity/identity.h"

namespace corvanlink::control {

using identity::DeviceID;

// 32 random bytes as unpadded base64url, 43 characters.
using NetworkID = std::string;

// String enumerations: the stored and transmitted values are these exact lower-case texts. They
// are plain text because operator and device input is normalised into them.
using BroadcastMode = std::string;
using UnderlayIPMode = std::string;
using MembershipRole = std::string;
using MembershipState = std::string;
using EndpointSource = std::string;

inline constexpr std::string_view kBroadcastModeFiltered = "filtered";
inline constexpr std::string_view kBroadcastModeAll = "all";
inline constexpr std::string_view kUnderlayIPv4Only = "ipv4-only";
inline constexpr std::string_view kUnderlayDualStack = "dual-stack";
inline constexpr std::string_view kUnderlayIPv6Only = "ipv6-only";
inline constexpr std::string_view kMembershipRoleMember = "member";
inline constexpr std::string_view kMembershipStateActive = "active";
inline constexpr std::string_view kMembershipStateBlocked = "blocked";
inline constexpr std::string_view kEndpointSourceReported = "reported";
inline constexpr std::string_view kEndpointSourceObserved = "observed";

struct Device {
  DeviceID ID;
  std::string Name;
  std::vector<uint8_t> PublicKey;
  Time CreatedAt;
  Time LastSeenAt;
  std::optional<Time> BlockedAt;

  // True exactly when BlockedAt is present, even if it holds the zero time.
  bool Blocked() const { return BlockedAt.has_value(); }

  friend bool operator==(const Device&, const Device&) = default;
};

struct Network {
  NetworkID ID;
  std::string Name;
  std::string JoinProofSelector;
  std::vector<uint8_t> JoinProofPublicKey;
  // Fields named like their types are declared with the underlying type.
  std::string BroadcastMode;   // a BroadcastMode
  std::string UnderlayIPMode;  // an UnderlayIPMode
  int64_t EndpointTTLSeconds = 0;
  std::string VirtualIPv4CIDR;
  int64_t MemberLimit = 0;
  Time CreatedAt;
  Time UpdatedAt;

  friend bool operator==(const Network&, const Network&) = default;
};

struct NetworkMembership {
  std::string NetworkID;  // a NetworkID
  std::string DeviceID;   // a DeviceID
  MembershipRole Role;
  MembershipState State;
  bool AutoConnect = false;
  std::string VirtualIP;
  Time JoinedAt;
  Time LastSeenAt;

  friend bool operator==(const NetworkMembership&, const NetworkMembership&) = default;
};

struct Endpoint {
  std::string Addr;
  EndpointSource Source;
  Time UpdatedAt;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// One entry of a member or peer listing.
struct NetworkPeer {
  struct Device Device;
  NetworkMembership Membership;
  std::vector<Endpoint> Endpoints;

  friend bool operator==(const NetworkPeer&, const NetworkPeer&) = default;
};

// One entry of a device's list of networks.
struct NetworkMembershipView {
  struct Network Network;
  NetworkMembership Membership;

  friend bool operator==(const NetworkMembershipView&, const NetworkMembershipView&) = default;
};

}  // namespace corvanlink::control
