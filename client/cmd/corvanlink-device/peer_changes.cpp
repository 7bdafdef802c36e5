/*
 * Reduces a peers answer to PeerView records, compares two such lists by device identifier, and
 * renders each difference as a text line or a JSON object. PeersFromAnswer feeds DiffPeers, whose
 * PeerChange results go to FormatPeerChange or PeerChangeJSON, and FormatPeer lists a single peer.
 * Missing or non-string JSON fields read as empty strings. Apart from a missing peers list, only a
 * peer without a device identifier fails a parse.
 */
#include "client/cmd/corvanlink-device/peer_changes.h"

#include <algorithm>

namespace corvanlink::device {
namespace {

namespace json = boost::json;

// Null when v is not an object or lacks key, so callers can chain lookups through possibly absent
// parts.
const json::value* member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}

// Accepts a null v, as member returns for an absent "device" or "membership"; anything but a
// string gives an empty result.
std::string text(const json::value* v, std::string_view key) {
  const json::value* m = v != nullptr ? member(*v, key) : nullptr;
  return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string();
}

// Comma-joins items; an empty list gives the placeholder, so a peer with no endpoints prints
// "none".
std::string joined(const std::vector<std::string>& items, std::string_view empty) {
  if (items.empty()) {
    return std::string(empty);
  }
  std::string out;
  for (const auto& item : items) {
    out += (out.empty() ? "" : ",") + item;
  }
  return out;
}

std::string_view kindName(PeerChangeKind kind) {
  switch (kind) {
    case PeerChangeKind::kAdded:
      return "added";
    case PeerChangeKind::kRemoved:
      return "removed";
    case PeerChangeKind::kChanged:
      return "changed";
  }
  return "changed";
}

std::string peerFields(const PeerView& p) {
  return "name=" + p.Name + " id=" + p.DeviceID + " virtual_ip=" + p.VirtualIP +
         " endpoints=" + joined(p.Endpoints, "none");
}

}  // namespace

Result<std::vector<PeerView>> PeersFromAnswer(const json::object& answer) {
  const json::value* peers = answer.if_contains("peers");
  if (peers == nullptr || !peers->is_array()) {
    return NewError("answer without a peers list");
  }
  std::vector<PeerView> out;
  for (const json::value& entry : peers->get_array()) {
    const json::value* device = member(entry, "device");
    const json::value* membership = member(entry, "membership");
    PeerView p{.DeviceID = text(device, "id"),
               .Name = text(device, "name"),
               .VirtualIP = text(membership, "virtualIp"),
               .HandshakeKey = text(&entry, "handshakeKey"),
               .Endpoints = {}};
    // One entry without a device id fails the whole answer rather than being skipped.
    if (p.DeviceID.empty()) {
      return NewError("peer without a device identifier");
    }
    if (const json::value* eps = member(entry, "endpoints"); eps != nullptr && eps->is_array()) {
      for (const json::value& ep : eps->get_array()) {
        // An endpoint missing addr or source still yields an item with that side empty, such as
        // "/reported".
        p.Endpoints.push_back(text(&ep, "addr") + "/" + text(&ep, "source"));
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<PeerChange> DiffPeers(const std::vector<PeerView>& before,
                                  const std::vector<PeerView>& after) {
  // Linear search by device id, so diffing is quadratic in list length; with duplicate ids the
  // first match is used.
  auto find = [](const std::vector<PeerView>& list, const std::string& id) {
    return std::find_if(list.begin(), list.end(),
                        [&](const PeerView& p) { return p.DeviceID == id; });
  };
  std::vector<PeerChange> changes;
  // First pass: peers whose id is gone from after are reported as removed, in the state they had
  // before.
  for (const PeerView& old : before) {
    if (find(after, old.DeviceID) == after.end()) {
      changes.push_back({PeerChangeKind::kRemoved, old, {}});
    }
  }
  for (const PeerView& now : after) {
    auto old = find(before, now.DeviceID);
    if (old == before.end()) {
      changes.push_back({PeerChangeKind::kAdded, now, {}});
      continue;
    }
    std::vector<std::string> what;
    if (old->Name != now.Name) {
      what.emplace_back("name");
    }
    if (old->VirtualIP != now.VirtualIP) {
      what.emplace_back("virtual_ip");
    }
    // Endpoints compare as ordered lists, so a reordering alone counts as a change.
    if (old->Endpoints != now.Endpoints) {
      what.emplace_back("endpoints");
    }
    if (old->HandshakeKey != now.HandshakeKey) {
      what.emplace_back("handshake_key");
    }
    // A peer with all fields equal yields no change, so an unchanged poll gives an empty list.
    if (!what.empty()) {
      changes.push_back({PeerChangeKind::kChanged, now, std::move(what)});
    }
  }
  return changes;
}

std::string FormatPeerChange(const PeerChange& change) {
  std::string line = "peer " + std::string(kindName(change.Kind)) + " ";
  if (change.Kind == PeerChangeKind::kRemoved) {
    return line + "name=" + change.Peer.Name + " id=" + change.Peer.DeviceID;
  }
  line += peerFields(change.Peer);
  if (change.Kind == PeerChangeKind::kChanged) {
    // What is never empty here, since DiffPeers emits kChanged only with at least one field.
    line += " changed=" + joined(change.What, "");
  }
  return line;
}

// Unlike the text form, this includes the key, and "changed" is an empty array for added and
// removed peers.
json::object PeerChangeJSON(const PeerChange& change) {
  json::array endpoints;
  for (const auto& e : change.Peer.Endpoints) {
    endpoints.emplace_back(e);
  }
  json::array what;
  for (const auto& w : change.What) {
    what.emplace_back(w);
  }
  return json::object{
      {"event", kindName(change.Kind)},
      {"peer", json::object{{"deviceId", change.Peer.DeviceID},
                            {"name", change.Peer.Name},
                            {"virtualIp", change.Peer.VirtualIP},
                            {"endpoints", std::move(endpoints)},
                            {"handshakeKey", change.Peer.HandshakeKey}}},
      {"changed", std::move(what)},
  };
}

std::string FormatPeer(const PeerView& peer) { return "peer " + peerFields(peer); }

}  // namespace corvanlink::device
