// The "networks" command group.

#include <ostream>
#include <span>

#include "platform/crypto.h"
#include "platform/strings.h"
#include "protocol/requestproof/requestproof.h"
#include "server/internal/admincli/commands.h"
#include "server/internal/control/network_join_proof.h"
#include "server/internal/control/network_policy.h"
#include "server/internal/control/virtual_ipv4.h"

namespace corvanlink::admincli {
namespace {

using control::Network;

// Used only to build error text; the range check itself is done by NormalizeNetworkMemberLimit.
constexpr int64_t kMinMemberLimit = 1;

// Effective values: a stored record that is out of range (an older or hand-edited store) is
// shown with the value the rest of the system acts on, never with the raw field.

std::string effectiveBroadcastMode(const Network& n) {
  // A stored mode that fails normalization is shown as the default.
  auto mode = control::NormalizeBroadcastMode(n.BroadcastMode);
  return mode.ok() ? *mode : std::string(control::kDefaultBroadcastMode);
}

std::string effectiveUnderlayIPMode(const Network& n) {
  auto mode = control::NormalizeUnderlayIPMode(n.UnderlayIPMode);
  return mode.ok() ? *mode : std::string(control::kDefaultUnderlayIPMode);
}

// Inclusive bounds. For example, a stored 0 below the minimum shows the default TTL.
int64_t effectiveEndpointTTL(const Network& n) {
  if (n.EndpointTTLSeconds >= control::kMinEndpointTTLSeconds &&
      n.EndpointTTLSeconds <= control::kMaxEndpointTTLSeconds) {
    return n.EndpointTTLSeconds;
  }
  return control::kDefaultEndpointTTLSeconds;
}

// networkMemberLimit also relies on this, so an invalid stored CIDR changes which limit is shown.
std::string effectiveVirtualIPv4CIDR(const Network& n) {
  auto cidr = control::NormalizeVirtualIPv4CIDR(n.VirtualIPv4CIDR);
  return cidr.ok() ? *cidr : std::string(control::kDefaultVirtualIPv4CIDR);
}

// "broadcast_mode=... policy_revision=...", the settings every full network line carries.
std::string settingsText(const Network& n) {
  // Shared by list, show and create output. member_limit goes through networkMemberLimit, so it
  // reflects the effective CIDR.
  return "broadcast_mode=" + effectiveBroadcastMode(n) +
         " underlay_ip_mode=" + effectiveUnderlayIPMode(n) +
         " endpoint_ttl_seconds=" + std::to_string(effectiveEndpointTTL(n)) +
         " virtual_ipv4_cidr=" + effectiveVirtualIPv4CIDR(n) +
         " member_limit=" + std::to_string(networkMemberLimit(n)) +
         " policy_revision=" + control::NetworkPolicyRevision(n);
}

// active plus blocked can be less than members: a peer matching neither test below is counted in
// neither.
struct MemberCounts {
  size_t members = 0;
  size_t active = 0;
  size_t blocked = 0;
  size_t endpoints = 0;
};

MemberCounts countMembers(const std::vector<control::NetworkPeer>& peers) {
  MemberCounts c;
  c.members = peers.size();
  for (const control::NetworkPeer& p : peers) {
    // A blocked device outweighs an active membership, so such a peer counts as blocked.
    if (p.Membership.State == control::kMembershipStateActive && !p.Device.Blocked()) {
      ++c.active;
    } else if (p.Membership.State == control::kMembershipStateBlocked || p.Device.Blocked()) {
      ++c.blocked;
    }
    // Raw record count, with no deduplication.
    c.endpoints += p.Endpoints.size();
  }
  return c;
}

// Reads the join secret file and derives the join proof of name and secret; the secret does not
// outlive the call.
Result<control::NetworkJoinProof> joinProofFromFile(std::string_view name, std::string_view path) {
  auto secret = readJoinSecret(path);
  if (!secret.ok()) {
    return secret.error();
  }
  auto proof = control::DeriveNetworkJoinProof(name, *secret);
  // Wiped whether or not derivation succeeded, before proof is returned either way.
  crypto::Wipe(std::span(reinterpret_cast<uint8_t*>(secret->data()), secret->size()));
  return proof;
}

Status listNetworks(const Context& ctx, control::Store& store, const Args& args,
                    std::ostream& out) {
  // list defines no flags, but parsing still rejects any stray flag.
  flags::FlagSet fs("list");
  if (auto st = parseFlags(fs, args); !st.ok()) {
    return st;
  }
  auto networks = store.Networks(ctx);
  if (!networks.ok()) {
    return networks.error();
  }
  if (networks->empty()) {
    out << "no networks\n";
    return OkStatus();
  }
  // Members are read per network. A failure ends the listing after the networks already printed.
  for (const Network& n : *networks) {
    auto members = store.NetworkMembers(ctx, n.ID);
    if (!members.ok()) {
      return members.error();
    }
    MemberCounts c = countMembers(*members);
    // Unlike show, list omits the endpoint count and created_at.
    out << "network name=" << n.Name << " id=" << n.ID << " " << settingsText(n)
        << " members=" << c.members << " active=" << c.active << " blocked=" << c.blocked
        << " updated_at=" << formatTime(n.UpdatedAt) << "\n";
  }
  return OkStatus();
}

Status showNetwork(const Context& ctx, control::Store& store, const Args& args, std::ostream& out) {
  NetworkFlags t("show");
  auto n = t.Resolve(ctx, store, args);
  if (!n.ok()) {
    return n.error();
  }
  auto members = store.NetworkMembers(ctx, n->ID);
  if (!members.ok()) {
    return members.error();
  }
  MemberCounts c = countMembers(*members);
  out << "network name=" << n->Name << " id=" << n->ID << " " << settingsText(*n)
      << " members=" << c.members << " active=" << c.active << " blocked=" << c.blocked
      << " endpoints=" << c.endpoints << " created_at=" << formatTime(n->CreatedAt)
      << " updated_at=" << formatTime(n->UpdatedAt) << "\n";
  return OkStatus();
}

Status createNetwork(const Context& ctx, control::Store& store, const Args& args, std::ostream& out,
                     const Clock& clock, std::string_view default_cidr) {
  flags::FlagSet fs("create");
  std::string* name_flag = fs.String("name", "", "network name");
  std::string* secret_file = fs.String("join-secret-file", "", "network join secret file");
  std::string* cidr_flag = fs.String("virtual-ipv4-cidr", "", "virtual IPv4 CIDR for this network");
  int64_t* limit_flag = fs.Int64("member-limit", 0, "maximum memberships for this network");
  if (auto st = parseFlags(fs, args); !st.ok()) {
    return st;
  }
  // All flags are checked before the secret file is read, so invalid input never touches the file.
  auto name = requestproof::NormalizeNetworkName(*name_flag);
  if (!name.ok()) {
    return NewError("valid -name is required");
  }
  std::string_view requested = strings::TrimSpace(*cidr_flag);
  // A blank or missing flag falls back to the caller's default_cidr, which must itself normalize.
  auto cidr = control::NormalizeVirtualIPv4CIDR(requested.empty() ? default_cidr : requested);
  if (!cidr.ok()) {
    return NewError("valid -virtual-ipv4-cidr is required");
  }
  // The limit is checked against the CIDR just chosen, so a default CIDR can also make a requested
  // limit fail.
  auto limit = control::NormalizeNetworkMemberLimit(*limit_flag, *cidr);
  if (!limit.ok()) {
    return NewError("valid -member-limit is required: " + std::to_string(kMinMemberLimit) + "-" +
                    std::to_string(control::kMaxNetworkMemberLimit) +
                    " and no larger than the selected CIDR capacity");
  }
  // The proof is bound to the normalized name, the same name that is stored.
  auto proof = joinProofFromFile(*name, *secret_file);
  if (!proof.ok()) {
    return proof.error();
  }
  auto id = control::NewNetworkID();
  if (!id.ok()) {
    return id.error();
  }
  // One instant is used for both created_at and updated_at.
  Time now = currentTime(clock);
  Network n;
  n.ID = *id;
  n.Name = *name;
  n.JoinProofSelector = proof->Selector;
  n.JoinProofPublicKey = proof->PublicKey;
  n.VirtualIPv4CIDR = *cidr;
  n.MemberLimit = *limit;
  n.CreatedAt = now;
  n.UpdatedAt = now;
  auto created = store.CreateNetwork(ctx, n);
  if (!created.ok()) {
    return created.error();
  }
  // Prints the record the store returned rather than the local n.
  out << "created network name=" << created->Name << " id=" << created->ID << " "
      << settingsText(*created) << "\n";
  return OkStatus();
}

Status renameNetwork(const Context& ctx, control::Store& store, const Args& args, std::ostream& out,
                     const Clock& clock) {
  NetworkFlags t("rename");
  // -name is registered before Resolve parses the arguments.
  std::string* name_flag = t.fs.String("name", "", "new network name");
  auto n = t.Resolve(ctx, store, args);
  if (!n.ok()) {
    return n.error();
  }
  auto name = requestproof::NormalizeNetworkName(*name_flag);
  if (!name.ok()) {
    return NewError("valid -name is required");
  }
  auto renamed = store.RenameNetwork(ctx, n->ID, *name, currentTime(clock));
  if (!renamed.ok()) {
    return renamed.error();
  }
  // old_name comes from the record resolved before the rename.
  out << "renamed network old_name=" << n->Name << " name=" << renamed->Name
      << " id=" << renamed->ID << " updated_at=" << formatTime(renamed->UpdatedAt) << "\n";
  return OkStatus();
}

Status rotateNetworkSecret(const Context& ctx, control::Store& store, const Args& args,
                           std::ostream& out, const Clock& clock) {
  NetworkFlags t("rotate-secret");
  std::string* secret_file = t.fs.String("join-secret-file", "", "new network join secret file");
  auto n = t.Resolve(ctx, store, args);
  if (!n.ok()) {
    return n.error();
  }
  // The new proof is derived from the stored network name, the pairing that createNetwork
  // established.
  auto proof = joinProofFromFile(n->Name, *secret_file);
  if (!proof.ok()) {
    return proof.error();
  }
  auto updated = store.UpdateNetworkJoinProof(ctx, n->ID, proof->Selector, proof->PublicKey,
                                              currentTime(clock));
  if (!updated.ok()) {
    return updated.error();
  }
  out << "rotated network name=" << updated->Name << " id=" << updated->ID
      << " updated_at=" << formatTime(updated->UpdatedAt) << "\n";
  return OkStatus();
}

Status setNetworkBroadcastMode(const Context& ctx, control::Store& store, const Args& args,
                               std::ostream& out, const Clock& clock) {
  NetworkFlags t("broadcast");
  std::string* mode_flag = t.fs.String("mode", "", "LAN discovery broadcast mode: filtered or all");
  auto n = t.Resolve(ctx, store, args);
  if (!n.ok()) {
    return n.error();
  }
  auto mode = control::NormalizeBroadcastMode(*mode_flag);
  if (!mode.ok()) {
    return NewError("valid -mode is required: filtered or all");
  }
  auto updated = store.UpdateNetworkBroadcastMode(ctx, n->ID, *mode, currentTime(clock));
  if (!updated.ok()) {
    return updated.error();
  }
  // Shows the effective mode and the policy revision computed from the updated record.
  out << "updated network name=" << updated->Name << " id=" << updated->ID
      << " broadcast_mode=" << effectiveBroadcastMode(*updated)
      << " policy_revision=" << control::NetworkPolicyRevision(*updated)
      << " updated_at=" << formatTime(updated->UpdatedAt) << "\n";
  return OkStatus();
}

Status setNetworkUnderlayIPMode(const Context& ctx, control::Store& store, const Args& args,
                                std::ostream& out, const Clock& clock) {
  NetworkFlags t("underlay");
  std::string* mode_flag =
      t.fs.String("mode", "", "underlay IP mode: ipv4-only, dual-stack, or ipv6-only");
  auto n = t.Resolve(ctx, store, args);
  if (!n.ok()) {
    return n.error();
  }
  auto mode = control::NormalizeUnderlayIPMode(*mode_flag);
  if (!mode.ok()) {
    return NewError("valid -mode is required: ipv4-only, dual-stack, or ipv6-only");
  }
  auto updated = store.UpdateNetworkUnderlayIPMode(ctx, n->ID, *mode, currentTime(clock));
  if (!updated.ok()) {
    return updated.error();
  }
  out << "updated network name=" << updated->Name << " id=" << updated->ID
      << " underlay_ip_mode=" << effectiveUnderlayIPMode(*updated)
      << " policy_revision=" << control::NetworkPolicyRevision(*updated)
      << " updated_at=" << formatTime(updated->UpdatedAt) << "\n";
  return OkStatus();
}

Status setNetworkEndpointTTL(const Context& ctx, control::Store& store, const Args& args,
                             std::ostream& out, const Clock& clock) {
  NetworkFlags t("endpoint-ttl");
  int64_t* seconds_flag = t.fs.Int64("seconds", 0, "reported endpoint freshness TTL in seconds");
  auto n = t.Resolve(ctx, store, args);
  if (!n.ok()) {
    return n.error();
  }
  // Values outside the min-max range are refused, with both bounds in the message.
  auto seconds = control::NormalizeEndpointTTLSeconds(*seconds_flag);
  if (!seconds.ok()) {
    return NewError(
        "valid -seconds is required: " + std::to_string(control::kMinEndpointTTLSeconds) + "-" +
        std::to_string(control::kMaxEndpointTTLSeconds));
  }
  auto updated = store.UpdateNetworkEndpointTTL(ctx, n->ID, *seconds, currentTime(clock));
  if (!updated.ok()) {
    return updated.error();
  }
  out << "updated network name=" << updated->Name << " id=" << updated->ID
      << " endpoint_ttl_seconds=" << effectiveEndpointTTL(*updated)
      << " policy_revision=" << control::NetworkPolicyRevision(*updated)
      << " updated_at=" << formatTime(updated->UpdatedAt) << "\n";
  return OkStatus();
}

Status setNetworkMemberLimit(const Context& ctx, control::Store& store, const Args& args,
                             std::ostream& out, const Clock& clock) {
  NetworkFlags t("member-limit");
  int64_t* limit_flag = t.fs.Int64("limit", 0, "maximum memberships for this network");
  auto n = t.Resolve(ctx, store, args);
  if (!n.ok()) {
    return n.error();
  }
  // Checked against the network's stored CIDR field.
  auto limit = control::NormalizeNetworkMemberLimit(*limit_flag, n->VirtualIPv4CIDR);
  if (!limit.ok()) {
    return NewError("valid -limit is required: " + std::to_string(kMinMemberLimit) + "-" +
                    std::to_string(control::kMaxNetworkMemberLimit) +
                    " and no larger than the network CIDR capacity");
  }
  auto updated = store.UpdateNetworkMemberLimit(ctx, n->ID, *limit, currentTime(clock));
  if (!updated.ok()) {
    return updated.error();
  }
  out << "updated network name=" << updated->Name << " id=" << updated->ID
      << " member_limit=" << networkMemberLimit(*updated)
      << " updated_at=" << formatTime(updated->UpdatedAt) << "\n";
  return OkStatus();
}

Status deleteNetwork(const Context& ctx, control::Store& store, const Args& args,
                     std::ostream& out) {
  NetworkFlags t("delete");
  bool* yes = t.fs.Bool("yes", false, "confirm destructive operation");
  // Flags are parsed directly, and -yes is checked before any lookup, so an unconfirmed delete of
  // an unknown network is still refused for lack of -yes.
  if (auto st = parseFlags(t.fs, args); !st.ok()) {
    return st;
  }
  if (!*yes) {
    return NewError("refusing to delete network without -yes");
  }
  // resolveNetwork is given the raw -network value from the flag set.
  auto n = resolveNetwork(ctx, store, *t.network);
  if (!n.ok()) {
    return n.error();
  }
  if (auto st = store.DeleteNetwork(ctx, n->ID); !st.ok()) {
    return st;
  }
  out << "deleted network name=" << n->Name << " id=" << n->ID << "\n";
  return OkStatus();
}

}  // namespace

// Falls back to the maximum when the stored limit does not normalize against the effective CIDR.
int64_t networkMemberLimit(const Network& network) {
  auto limit =
      control::NormalizeNetworkMemberLimit(network.MemberLimit, effectiveVirtualIPv4CIDR(network));
  return limit.ok() ? *limit : control::kMaxNetworkMemberLimit;
}

// Dispatches the networks subcommands. The clock goes only to subcommands that stamp updated_at,
// and default_cidr only to create.
Status runNetworks(const Context& ctx, control::Store& store, const Args& args, std::ostream& out,
                   const Clock& clock, std::string_view default_cidr) {
  if (args.empty()) {
    return NewError("networks subcommand is required");
  }
  const std::string& sub = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (sub == "list") {
    return listNetworks(ctx, store, rest, out);
  }
  if (sub == "show") {
    return showNetwork(ctx, store, rest, out);
  }
  if (sub == "create") {
    return createNetwork(ctx, store, rest, out, clock, default_cidr);
  }
  if (sub == "rename") {
    return renameNetwork(ctx, store, rest, out, clock);
  }
  if (sub == "rotate-secret") {
    return rotateNetworkSecret(ctx, store, rest, out, clock);
  }
  if (sub == "broadcast") {
    return setNetworkBroadcastMode(ctx, store, rest, out, clock);
  }
  if (sub == "underlay") {
    return setNetworkUnderlayIPMode(ctx, store, rest, out, clock);
  }
  if (sub == "endpoint-ttl") {
    return setNetworkEndpointTTL(ctx, store, rest, out, clock);
  }
  if (sub == "member-limit") {
    return setNetworkMemberLimit(ctx, store, rest, out, clock);
  }
  if (sub == "delete") {
    return deleteNetwork(ctx, store, rest, out);
  }
  return NewError("unknown networks subcommand " + strings::Quote(sub));
}

}  // namespace corvanlink::admincli
