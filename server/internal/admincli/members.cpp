// The "members" command group.

#include <ostream>

#include "platform/strings.h"
#include "server/internal/admincli/commands.h"

namespace corvanlink::admincli {
namespace {

// "network ... members=N", then one member line per member, each followed by its endpoint
// lines when with_endpoints is set.
Status listMembersOf(const Context& ctx, control::Store& store, const Args& args, std::ostream& out,
                     std::string_view subcommand, bool with_endpoints) {
  // The flag set is named after the subcommand, so parse errors name it. Resolve parses args and
  // looks up the network; any error returns before anything is written.
  NetworkFlags f{std::string(subcommand)};
  auto n = f.Resolve(ctx, store, args);
  if (!n.ok()) {
    return n.error();
  }
  // A failed member read also returns before the header, leaving the output empty.
  auto members = store.NetworkMembers(ctx, n->ID);
  if (!members.ok()) {
    return members.error();
  }
  // members is the raw peer count, whatever each peer's state.
  out << "network name=" << n->Name << " id=" << n->ID << " members=" << members->size() << "\n";
  for (const control::NetworkPeer& peer : *members) {
    writeMember(out, peer);
    if (with_endpoints) {
      // Per the tests, an empty endpoint list still prints a single "endpoint none" line.
      writeEndpoints(out, "endpoint", peer.Endpoints);
    }
  }
  return OkStatus();
}

Status listMembers(const Context& ctx, control::Store& store, const Args& args, std::ostream& out) {
  return listMembersOf(ctx, store, args, out, "list", false);
}

Status listMemberEndpoints(const Context& ctx, control::Store& store, const Args& args,
                           std::ostream& out) {
  return listMembersOf(ctx, store, args, out, "endpoints", true);
}

Status removeMember(const Context& ctx, control::Store& store, const Args& args,
                    std::ostream& out) {
  NetworkFlags f("remove");
  // -device is registered on f's flag set before Resolve parses args, which is why only remove
  // accepts it.
  std::string* device = f.fs.String("device", "", "device id");
  // The network is resolved before the device id is parsed, so an unknown network reports not
  // found even when the id is malformed.
  auto n = f.Resolve(ctx, store, args);
  if (!n.ok()) {
    return n.error();
  }
  // Surrounding whitespace in the flag is tolerated. A parse failure gives the "valid -device is
  // required" error.
  auto id = parseDeviceID(*device);
  if (!id.ok()) {
    return id.error();
  }
  // A membership that does not exist comes back as the store's error, unchanged.
  if (auto st = store.DeleteNetworkMembership(ctx, n->ID, *id); !st.ok()) {
    return st;
  }
  out << "removed member network=" << n->Name << " device=" << *id << "\n";
  return OkStatus();
}

}  // namespace

// Dispatches on the first argument and passes the remaining arguments to the chosen subcommand. An
// unknown name is reported quoted.
Status runMembers(const Context& ctx, control::Store& store, const Args& args, std::ostream& out) {
  if (args.empty()) {
    return NewError("members subcommand is required");
  }
  const std::string& sub = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (sub == "list") {
    return listMembers(ctx, store, rest, out);
  }
  if (sub == "endpoints") {
    return listMemberEndpoints(ctx, store, rest, out);
  }
  if (sub == "remove") {
    return removeMember(ctx, store, rest, out);
  }
  return NewError("unknown members subcommand " + strings::Quote(sub));
}

}  // namespace corvanlink::admincli
