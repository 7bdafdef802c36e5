/*
 * Turns store records into the API's response objects and writes them as JSON text.
 * newDeviceResponse and membershipFields copy fields across and leave the key or the ticket for
 * later steps to fill in. Each appendJSON overload appends one object through a jsonObjectWriter.
 * The peer overload nests the device, membership and endpoint output under keys of its own object.
 */
#include "server/internal/httpapi/objects.h"

#include "platform/base64url.h"
#include "platform/json_text.h"

namespace corvanlink::httpapi {

deviceResponse newDeviceResponse(const control::Device& d) {
  deviceResponse out{.id = d.ID,
                     .name = d.Name,
                     .publicKey = "",
                     .createdAt = d.CreatedAt,
                     .lastSeenAt = d.LastSeenAt};
  // Only a 32-byte key is encoded. Any other length, including empty, leaves publicKey empty.
  if (d.PublicKey.size() == 32) {
    out.publicKey = base64url::Encode(d.PublicKey);
  }
  return out;
}

membershipResponse membershipFields(const control::NetworkMembership& m) {
  // The ticket starts empty, for the ticket issuer to sign and fill in.
  return membershipResponse{.networkId = m.NetworkID,
                            .deviceId = m.DeviceID,
                            .role = m.Role,
                            .state = m.State,
                            .autoConnect = m.AutoConnect,
                            .virtualIp = m.VirtualIP,
                            .ticket = "",
                            .joinedAt = m.JoinedAt,
                            .lastSeenAt = m.LastSeenAt};
}

void appendJSON(std::string& out, const deviceResponse& d) {
  // Times are written as RFC 3339 with nanoseconds, so two times within one second still give
  // different text.
  jsonObjectWriter(out)
      .String("id", d.id)
      .String("name", d.name)
      .String("publicKey", d.publicKey)
      .String("createdAt", d.createdAt.FormatRFC3339Nano())
      .String("lastSeenAt", d.lastSeenAt.FormatRFC3339Nano())
      .End();
}

void appendJSON(std::string& out, const networkResponse& n) {
  jsonObjectWriter(out)
      .String("id", n.id)
      .String("name", n.name)
      .String("broadcastMode", n.broadcastMode)
      .String("underlayIpMode", n.underlayIpMode)
      .Int("endpointTtlSeconds", n.endpointTtlSeconds)
      .String("virtualIpv4Cidr", n.virtualIpv4Cidr)
      .String("policyRevision", n.policyRevision)
      .String("ticketPublicKey", n.ticketPublicKey)
      .String("createdAt", n.createdAt.FormatRFC3339Nano())
      .String("updatedAt", n.updatedAt.FormatRFC3339Nano())
      .End();
}

void appendJSON(std::string& out, const membershipResponse& m) {
  jsonObjectWriter(out)
      .String("networkId", m.networkId)
      .String("deviceId", m.deviceId)
      .String("role", m.role)
      .String("state", m.state)
      .Bool("autoConnect", m.autoConnect)
      .String("virtualIp", m.virtualIp)
      .String("ticket", m.ticket)
      .String("joinedAt", m.joinedAt.FormatRFC3339Nano())
      .String("lastSeenAt", m.lastSeenAt.FormatRFC3339Nano())
      .End();
}

// Writes a bare array with a comma before every element except the first; an empty vector gives
// [].
void appendJSON(std::string& out, const std::vector<endpointResponse>& endpoints) {
  out.push_back('[');
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    jsonObjectWriter(out)
        .String("addr", endpoints[i].addr)
        .String("source", endpoints[i].source)
        .End();
  }
  out.push_back(']');
}

void appendJSON(std::string& out, const networkPeerResponse& p) {
  jsonObjectWriter o(out);
  // Each nested object is appended straight after its key, so the whole result is one object. The
  // key order here is the order in the text, which puts handshakeKey last.
  appendJSON(o.Key("device"), p.device);
  appendJSON(o.Key("membership"), p.membership);
  appendJSON(o.Key("endpoints"), p.endpoints);
  o.String("handshakeKey", p.handshakeKey);
  o.End();
}

}  // namespace corvanlink::httpapi
