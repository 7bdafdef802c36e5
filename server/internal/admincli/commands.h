#pragma once

// Package-internal: the command groups and the helpers they share.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/flags.h"
#include "platform/result.h"
#include "platform/time.h"
#include "server/internal/control/model.h"
#include "server/internal/control/store.h"

namespace corvanlink::admincli {

using Args = std::vector<std::string>;

// The command groups; args follow the group word. Each writes its output lines to out only
// after the store operation they report succeeded.
Status runNetworks(const Context& ctx, control::Store& store, const Args& args, std::ostream& out,
                   const Clock& clock, std::string_view default_cidr);
Status runMembers(const Context& ctx, control::Store& store, const Args& args, std::ostream& out);
Status runDevices(const Context& ctx, control::Store& store, const Args& args, std::ostream& out,
                  const Clock& clock);

// Parses a subcommand's flags. The parser's own message and listing are dropped: its error alone
// becomes the command's error line.
Status parseFlags(flags::FlagSet& fs, const Args& args);

// A subcommand's flags, among them -network.
struct NetworkFlags {
  flags::FlagSet fs;
  std::string* network;
  explicit NetworkFlags(std::string subcommand);
  // Parses args, then resolves -network.
  Result<control::Network> Resolve(const Context& ctx, control::Store& store, const Args& args);
};

// A subcommand's flags, among them -device.
struct DeviceFlags {
  flags::FlagSet fs;
  std::string* device;
  explicit DeviceFlags(std::string subcommand);
  // Parses args, then the -device identifier.
  Result<std::string> ParseID(const Args& args);
};

// The clock's time in UTC, truncated to whole microseconds as the stores keep times.
Time currentTime(const Clock& clock);

// A network by name first, else by identifier; "valid -network is required" for blank text.
Result<control::Network> resolveNetwork(const Context& ctx, control::Store& store,
                                        std::string_view text);

// The validated secret of a join secret file; "-join-secret-file is required" for a blank path.
// The caller wipes the secret.
Result<std::string> readJoinSecret(std::string_view path);

// The member limit a network effectively has, even when its stored record is out of range.
int64_t networkMemberLimit(const control::Network& network);

// RFC 3339 in UTC with whole seconds; "-" for the zero time (and for an absent one).
std::string formatTime(Time t);
std::string formatOptionalTime(const std::optional<Time>& t);

// A device identifier argument; "valid -device is required" unless it is one.
Result<std::string> parseDeviceID(std::string_view text);

// A device name as the value of a key=value field: as it is when plain, else quoted with escapes
// (white space, '=', a quote, a control or a bidirectional-formatting character, invalid UTF-8),
// so that a name chosen by a device cannot forge another field or reorder the line.
std::string FormatDeviceName(std::string_view name);

// "member device=... endpoints=N".
void writeMember(std::ostream& out, const control::NetworkPeer& peer);

// One "<label> addr=... source=... updated_at=..." line per endpoint, or "<label> none".
void writeEndpoints(std::ostream& out, std::string_view label,
                    const std::vector<control::Endpoint>& endpoints);

}  // namespace corvanlink::admincli
