#pragma once

// The JSON objects the API answers with: devices, networks, memberships, endpoints and peers.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/time.h"
#include "server/internal/control/model.h"
#include "server/internal/httpapi/json_body.h"

namespace corvanlink::httpapi {

struct deviceResponse {
  std::string id{};
  std::string name{};
  std::string publicKey{};  // empty unless the stored key is 32 bytes
  Time createdAt{};
  Time lastSeenAt{};
};

struct networkResponse {
  std::string id{};
  std::string name{};
  std::string broadcastMode{};
  std::string underlayIpMode{};
  int64_t endpointTtlSeconds = 0;
  std::string virtualIpv4Cidr{};
  std::string policyRevision{};
  std::string ticketPublicKey{};
  Time createdAt{};
  Time updatedAt{};
};

struct membershipResponse {
  std::string networkId{};
  std::string deviceId{};
  std::string role{};
  std::string state{};
  bool autoConnect = false;
  std::string virtualIp{};
  std::string ticket{};
  Time joinedAt{};
  Time lastSeenAt{};
};

struct endpointResponse {
  std::string addr{};
  std::string source{};
};

struct networkPeerResponse {
  deviceResponse device{};
  membershipResponse membership{};
  std::vector<endpointResponse> endpoints{};
  std::string handshakeKey{};
};

deviceResponse newDeviceResponse(const control::Device& d);

// The membership's fields without a ticket.
membershipResponse membershipFields(const control::NetworkMembership& m);

// Each appends the object's JSON text to out.
void appendJSON(std::string& out, const deviceResponse& d);
void appendJSON(std::string& out, const networkResponse& n);
void appendJSON(std::string& out, const membershipResponse& m);
void appendJSON(std::string& out, const std::vector<endpointResponse>& endpoints);
void appendJSON(std::string& out, const networkPeerResponse& p);

// { "<key>": object }
template <typename T>
std::string wrapJSON(std::string_view key, const T& value) {
  std::string out;
  jsonObjectWriter o(out);
  appendJSON(o.Key(key), value);
  o.End();
  return out;
}

}  // namespace corvanlink::httpapi
