// The helpers that the network, member and device commands share.

#include <ostream>

#include "platform/strings.h"
#include "protocol/joinsecret/joinsecret.h"
#include "server/internal/admincli/commands.h"
#include "server/internal/control/errors.h"
#include "server/internal/control/network_policy.h"
#include "server/internal/identity/identity.h"

namespace corvanlink::admincli {

Status parseFlags(flags::FlagSet& fs, const Args& args) {
  // With output silenced, -h and bad flags print no usage listing; only the returned error reaches
  // the caller's error line.
  fs.SetOutput(nullptr);
  return fs.Parse(args);
}

// network is the pointer fs.String returns for -network; it holds the parsed value only after
// Resolve has parsed. Callers may register more flags on fs before that.
NetworkFlags::NetworkFlags(std::string subcommand)
    : fs(std::move(subcommand)), network(fs.String("network", "", "network name or id")) {}

Result<control::Network> NetworkFlags::Resolve(const Context& ctx, control::Store& store,
                                               const Args& args) {
  if (auto st = parseFlags(fs, args); !st.ok()) {
    return st.error();
  }
  return resolveNetwork(ctx, store, *network);
}

DeviceFlags::DeviceFlags(std::string subcommand)
    : fs(std::move(subcommand)), device(fs.String("device", "", "device id")) {}

Result<std::string> DeviceFlags::ParseID(const Args& args) {
  if (auto st = parseFlags(fs, args); !st.ok()) {
    return st.error();
  }
  return parseDeviceID(*device);
}

Time currentTime(const Clock& clock) {
  // An empty Clock falls back to the system clock. Truncating to microseconds makes a reported
  // time equal the stored one.
  Time now = clock ? clock() : Time::Now();
  return now.UTC().Truncate(Duration::Microseconds(1));
}

Result<control::Network> resolveNetwork(const Context& ctx, control::Store& store,
                                        std::string_view text) {
  // Surrounding white space is ignored, so " alpha " finds alpha, and blank text is rejected
  // before any store call.
  std::string_view trimmed = strings::TrimSpace(text);
  if (trimmed.empty()) {
    return NewError("valid -network is required");
  }
  auto by_name = store.NetworkByName(ctx, trimmed);
  if (by_name.ok()) {
    return by_name;
  }
  // A name is tried first, so a network named like another one's identifier is found by name.
  if (errors::Is(by_name.error(), control::ErrNotFound)) {
    // The identifier is tried only after a not-found by name, and only when the text parses as an
    // identifier; any other store error is returned as it is.
    if (auto id = control::ParseNetworkID(trimmed); id.ok()) {
      return store.NetworkByID(ctx, *id);
    }
  }
  // When the text is no valid identifier, the caller gets the name lookup's not-found error.
  return by_name;
}

Result<std::string> readJoinSecret(std::string_view path) {
  std::string_view trimmed = strings::TrimSpace(path);
  if (trimmed.empty()) {
    return NewError("-join-secret-file is required");
  }
  return joinsecret::ReadFile(trimmed);
}

// Non-zero times are converted to UTC first, so every line ends in Z.
std::string formatTime(Time t) { return t.IsZero() ? "-" : t.UTC().FormatRFC3339(); }

std::string formatOptionalTime(const std::optional<Time>& t) {
  return t.has_value() ? formatTime(*t) : "-";
}

Result<std::string> parseDeviceID(std::string_view text) {
  auto id = identity::ParseDeviceID(text);
  if (!id.ok()) {
    // Whatever ParseDeviceID reported is replaced by one fixed message.
    return NewError("valid -device is required");
  }
  return std::move(*id);
}

namespace {

// Characters that change the display order of the text around them.
bool isBidiFormatting(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

// C0 controls, DEL and C1 controls.
bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// What DecodeRune gives, with width 1, for a byte that starts no valid UTF-8 sequence.
constexpr char32_t kInvalidUTF8 = 0xFFFD;

// The name is checked rune by rune, and one match anywhere is enough to quote the whole name.
bool needsQuoting(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    strings::DecodedRune d = strings::DecodeRune(name, i);
    char32_t r = d.rune;
    // Only a replacement rune of width 1 marks an invalid byte. A literal U+FFFD in the input
    // decodes with width 3 and does not on its own cause quoting.
    if ((r == kInvalidUTF8 && d.width == 1) || r == U'=' || r == U'"' || r == U'\'' ||
        strings::IsSpace(r) || isControl(r) || isBidiFormatting(r)) {
      return true;
    }
    i += d.width;
  }
  return false;
}

}  // namespace

std::string FormatDeviceName(std::string_view name) {
  // "laptop" stays as it is, while "my laptop" contains a space and is quoted, so the fields of
  // the line stay split by spaces.
  return needsQuoting(name) ? strings::Quote(name) : std::string(name);
}

void writeMember(std::ostream& out, const control::NetworkPeer& peer) {
  // endpoints is only a count; writeEndpoints lists the addresses themselves.
  out << "member device=" << peer.Device.ID << " name=" << FormatDeviceName(peer.Device.Name)
      << " virtual_ip=" << peer.Membership.VirtualIP << " state=" << peer.Membership.State
      << " auto_connect=" << (peer.Membership.AutoConnect ? "true" : "false")
      << " last_seen_at=" << formatTime(peer.Membership.LastSeenAt)
      << " blocked_at=" << formatOptionalTime(peer.Device.BlockedAt)
      << " endpoints=" << peer.Endpoints.size() << "\n";
}

void writeEndpoints(std::ostream& out, std::string_view label,
                    const std::vector<control::Endpoint>& endpoints) {
  if (endpoints.empty()) {
    out << label << " none\n";
    return;
  }
  for (const control::Endpoint& e : endpoints) {
    out << label << " addr=" << e.Addr << " source=" << e.Source
        << " updated_at=" << formatTime(e.UpdatedAt) << "\n";
  }
}

}  // namespace corvanlink::admincli
