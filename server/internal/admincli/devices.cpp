// The "devices" command group.

#include <ostream>

#include "platform/strings.h"
#include "server/internal/admincli/commands.h"
#include "server/internal/control/errors.h"
#include "server/internal/identity/identity.h"

namespace corvanlink::admincli {
namespace {

using control::Device;

// The status word depends on Blocked() alone.
std::string_view deviceStatus(const Device& d) { return d.Blocked() ? "blocked" : "active"; }

// This is the list form; show adds created_at and follows it with membership lines.
void writeDeviceListLine(std::ostream& out, const Device& d) {
  out << "device id=" << d.ID << " name=" << FormatDeviceName(d.Name)
      << " status=" << deviceStatus(d) << " last_seen_at=" << formatTime(d.LastSeenAt)
      << " blocked_at=" << formatOptionalTime(d.BlockedAt) << "\n";
}

void writeMembershipLine(std::ostream& out, const control::Network& n,
                         const control::NetworkPeer& peer) {
  out << "membership network=" << n.Name << " network_id=" << n.ID
      << " virtual_ip=" << peer.Membership.VirtualIP << " state=" << peer.Membership.State
      << " auto_connect=" << (peer.Membership.AutoConnect ? "true" : "false")
      << " last_seen_at=" << formatTime(peer.Membership.LastSeenAt)
      << " endpoints=" << peer.Endpoints.size() << "\n";
}

// Prints a membership line for every network the device is a member of, in the store's order,
// and hands each of those member records to visit.
template <typename Visit>
Status forEachMembership(const Context& ctx, control::Store& store, const Device& device,
                         std::ostream& out, Visit visit) {
  // Every network's member list is fetched and scanned for the device. The first store error stops
  // the walk and leaves any lines already printed on out.
  auto networks = store.Networks(ctx);
  if (!networks.ok()) {
    return networks.error();
  }
  for (const control::Network& n : *networks) {
    auto members = store.NetworkMembers(ctx, n.ID);
    if (!members.ok()) {
      return members.error();
    }
    for (const control::NetworkPeer& peer : *members) {
      // Peers match by device identifier, and visit runs after that peer's line is written.
      if (peer.Device.ID == device.ID) {
        writeMembershipLine(out, n, peer);
        visit(peer);
      }
    }
  }
  return OkStatus();
}

Status listDevices(const Context& ctx, control::Store& store, std::ostream& out,
                   bool blocked_only) {
  auto devices = store.Devices(ctx);
  if (!devices.ok()) {
    return devices.error();
  }
  // printed records whether any device passed the filter, so with only active devices a blocked
  // listing still prints "no blocked devices".
  bool printed = false;
  for (const Device& d : *devices) {
    if (blocked_only && !d.Blocked()) {
      continue;
    }
    writeDeviceListLine(out, d);
    printed = true;
  }
  if (!printed) {
    out << (blocked_only ? "no blocked devices\n" : "no devices\n");
  }
  return OkStatus();
}

// The device named by a subcommand's -device flag.
Result<Device> readDevice(const Context& ctx, control::Store& store, std::string subcommand,
                          const Args& args) {
  // The flags are parsed and the identifier validated before the store is asked, so a malformed
  // -device never reaches DeviceByID.
  DeviceFlags f(std::move(subcommand));
  auto id = f.ParseID(args);
  if (!id.ok()) {
    return id.error();
  }
  return store.DeviceByID(ctx, *id);
}

Status showDevice(const Context& ctx, control::Store& store, const Args& args, std::ostream& out) {
  auto d = readDevice(ctx, store, "show", args);
  if (!d.ok()) {
    return d.error();
  }
  out << "device id=" << d->ID << " name=" << FormatDeviceName(d->Name)
      << " status=" << deviceStatus(*d) << " created_at=" << formatTime(d->CreatedAt)
      << " last_seen_at=" << formatTime(d->LastSeenAt)
      << " blocked_at=" << formatOptionalTime(d->BlockedAt) << "\n";
  // The visitor does nothing because show wants only the membership lines.
  return forEachMembership(ctx, store, *d, out, [](const control::NetworkPeer&) {});
}

Status renameDevice(const Context& ctx, control::Store& store, const Args& args,
                    std::ostream& out) {
  DeviceFlags f("rename");
  // -name is registered on the same flag set before ParseID parses, so both flags are read in one
  // pass.
  std::string* name_flag = f.fs.String("name", "", "new device name");
  auto id = f.ParseID(args);
  if (!id.ok()) {
    return id.error();
  }
  // The store gets the validated name, and any rejection becomes one fixed message.
  auto name = identity::ValidateDeviceName(*name_flag);
  if (!name.ok()) {
    return NewError("valid -name is required");
  }
  auto renamed = store.RenameDevice(ctx, *id, *name);
  if (!renamed.ok()) {
    return renamed.error();
  }
  // The line prints the record the store returned, so the name shown is the one it kept.
  out << "renamed device=" << renamed->ID << " name=" << FormatDeviceName(renamed->Name) << "\n";
  return OkStatus();
}

Status showDeviceEndpoints(const Context& ctx, control::Store& store, const Args& args,
                           std::ostream& out) {
  auto d = readDevice(ctx, store, "endpoints", args);
  if (!d.ok()) {
    return d.error();
  }
  // The device line comes first, then one membership line per network, then the endpoint lines.
  writeDeviceListLine(out, *d);
  // An address reported in several networks, or again by the device itself, is listed once
  // per source; the first sighting keeps its time.
  std::vector<control::Endpoint> collected;
  auto add = [&collected](const std::vector<control::Endpoint>& endpoints) {
    for (const control::Endpoint& e : endpoints) {
      bool seen = false;
      for (const control::Endpoint& c : collected) {
        // Duplicates are found by a linear scan of collected that compares only address and
        // source; order of first appearance is kept.
        if (c.Addr == e.Addr && c.Source == e.Source) {
          seen = true;
          break;
        }
      }
      if (!seen) {
        collected.push_back(e);
      }
    }
  };
  // Endpoints reported in each network are added in the store's network order, before the device's
  // own.
  auto st = forEachMembership(ctx, store, *d, out,
                              [&add](const control::NetworkPeer& peer) { add(peer.Endpoints); });
  if (!st.ok()) {
    return st;
  }
  // A blocked device's own endpoints are not asked for. For others, not-found or forbidden adds
  // nothing, and any other error ends the command after the lines already written.
  if (!d->Blocked()) {
    auto own = store.Endpoints(ctx, d->ID);
    if (own.ok()) {
      add(*own);
    } else if (!errors::Is(own.error(), control::ErrNotFound) &&
               !errors::Is(own.error(), control::ErrForbidden)) {
      return own.error();
    }
  }
  // When nothing was collected, a single "endpoint none" line follows.
  writeEndpoints(out, "endpoint", collected);
  return OkStatus();
}

Status blockDevice(const Context& ctx, control::Store& store, const Args& args, std::ostream& out,
                   const Clock& clock) {
  DeviceFlags f("block");
  bool* yes = f.fs.Bool("yes", false, "confirm destructive operation");
  // Flags are parsed, then -yes is checked, then the identifier, so a missing -yes is reported
  // even when -device is empty or invalid.
  if (auto st = parseFlags(f.fs, args); !st.ok()) {
    return st;
  }
  if (!*yes) {
    return NewError("refusing to block device without -yes");
  }
  auto id = parseDeviceID(*f.device);
  if (!id.ok()) {
    return id.error();
  }
  // The same microsecond-truncated now goes to the store and into the output, so the printed
  // blocked_at matches the stored time.
  Time now = currentTime(clock);
  if (auto st = store.BlockDevice(ctx, *id, now); !st.ok()) {
    return st;
  }
  // This line is written only after BlockDevice succeeded.
  out << "blocked device=" << *id << " blocked_at=" << formatTime(now) << "\n";
  return OkStatus();
}

Status unblockDevice(const Context& ctx, control::Store& store, const Args& args,
                     std::ostream& out) {
  DeviceFlags f("unblock");
  bool* yes = f.fs.Bool("yes", false, "confirm unblock operation");
  if (auto st = parseFlags(f.fs, args); !st.ok()) {
    return st;
  }
  if (!*yes) {
    return NewError("refusing to unblock device without -yes");
  }
  auto id = parseDeviceID(*f.device);
  if (!id.ok()) {
    return id.error();
  }
  // When the store call fails, nothing is printed and its error becomes the error line.
  if (auto st = store.UnblockDevice(ctx, *id); !st.ok()) {
    return st;
  }
  out << "unblocked device=" << *id << "\n";
  return OkStatus();
}

}  // namespace

Status runDevices(const Context& ctx, control::Store& store, const Args& args, std::ostream& out,
                  const Clock& clock) {
  if (args.empty()) {
    return NewError("devices subcommand is required");
  }
  const std::string& sub = args[0];
  const Args rest(args.begin() + 1, args.end());
  // "list" reads -blocked, so "devices list -blocked" gives the same listing as "devices blocked".
  if (sub == "list") {
    flags::FlagSet fs("list");
    bool* blocked = fs.Bool("blocked", false, "show only blocked devices");
    if (auto st = parseFlags(fs, rest); !st.ok()) {
      return st;
    }
    return listDevices(ctx, store, out, *blocked);
  }
  if (sub == "blocked") {
    // Takes no flags: whatever follows is ignored.
    return listDevices(ctx, store, out, true);
  }
  if (sub == "show") {
    return showDevice(ctx, store, rest, out);
  }
  if (sub == "rename") {
    return renameDevice(ctx, store, rest, out);
  }
  if (sub == "endpoints") {
    return showDeviceEndpoints(ctx, store, rest, out);
  }
  if (sub == "block") {
    return blockDevice(ctx, store, rest, out, clock);
  }
  if (sub == "unblock") {
    return unblockDevice(ctx, store, rest, out);
  }
  // The unknown word is quoted with escapes, as in Run.
  return NewError("unknown devices subcommand " + strings::Quote(sub));
}

}  // namespace corvanlink::admincli
