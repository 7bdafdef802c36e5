#pragma once

// What a polling device shows of its peers: the fields of a peers answer that matter to it, the
// changes between two answers, and their one-line text and JSON forms.

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "platform/result.h"

namespace corvanlink::device {

struct PeerView {
  std::string DeviceID;
  std::string Name;
  std::string VirtualIP;
  std::string HandshakeKey;
  std::vector<std::string> Endpoints;  // "addr/source", in the server's order
};

enum class PeerChangeKind { kAdded, kRemoved, kChanged };

struct PeerChange {
  PeerChangeKind Kind;
  PeerView Peer;                  // the peer as it is now (as it was, when removed)
  std::vector<std::string> What;  // for kChanged: name, virtual_ip, endpoints, handshake_key
};

// The peers of a peers answer ({"peers": [...]}), in its order.
Result<std::vector<PeerView>> PeersFromAnswer(const boost::json::object& answer);

// Removed peers first (in the order before), then added and changed ones (in the order after).
std::vector<PeerChange> DiffPeers(const std::vector<PeerView>& before,
                                  const std::vector<PeerView>& after);

// "peer added name=beta id=... virtual_ip=10.253.0.3 endpoints=192.168.1.5:51820/reported";
// a change ends with " changed=endpoints,name". The handshake key is never printed.
std::string FormatPeerChange(const PeerChange& change);

// {"event": "added"|"removed"|"changed", "peer": {...}, "changed": [...]}; the peer object
// carries the handshake key, for scripts.
boost::json::object PeerChangeJSON(const PeerChange& change);

// "peer name=beta id=... virtual_ip=... endpoints=..." for a one-off listing.
std::string FormatPeer(const PeerView& peer);

}  // namespace corvanlink::device
