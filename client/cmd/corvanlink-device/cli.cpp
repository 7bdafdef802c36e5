/*
 * Turns the device program's arguments into an Invocation in two passes and runs it. Global flags
 * are parsed first, each defaulting to an environment variable and then to a built-in value; the
 * first remaining argument names the command, and parseCommand registers that command's own flags,
 * collects its positional argument and checks the values. Run handles a bare version argument
 * before any parsing, prints help, and otherwise passes the Invocation to RunCommand, exiting with
 * 2 for usage errors, 1 for a failed command and 0 otherwise.
 */
#include "client/cmd/corvanlink-device/cli.h"

#include <unistd.h>

#include <array>

#include "client/cmd/corvanlink-device/commands.h"
#include "platform/base64url.h"
#include "platform/flags.h"
#include "platform/version/version.h"

namespace corvanlink::device {
namespace {

Error usage(std::string_view step, std::string_view reason) {
  // Wrapping ErrUsage lets callers recognise a command-line mistake with errors::Is, while the
  // message names the step.
  return WrapError(std::string(step) + ": " + std::string(reason), ErrUsage);
}

// Flags may stand before, between and after the positional arguments: parse, take one
// argument, parse the rest again.
Result<std::vector<std::string>> parseInterleaved(std::string_view step, flags::FlagSet& set,
                                                  std::vector<std::string> args) {
  std::vector<std::string> positional;
  // Each pass parses flags and leaves the remainder in set.Args(); its first entry becomes a
  // positional argument and the rest is parsed again, so args shrinks every round and the loop
  // ends once a pass leaves nothing.
  for (;;) {
    if (auto st = set.Parse(args); !st.ok()) {
      return usage(step, st.error().message());
    }
    const std::vector<std::string>& rest = set.Args();
    if (rest.empty()) {
      return positional;
    }
    positional.push_back(rest.front());
    args.assign(rest.begin() + 1, rest.end());
  }
}

std::string hostName() {
  std::array<char, 256> buf{};
  // The buffer is zero-filled and gethostname is given one byte less, so the name stays
  // NUL-terminated even when truncated; a failure or an empty name gives "device".
  if (::gethostname(buf.data(), buf.size() - 1) != 0 || buf[0] == '\0') {
    return "device";
  }
  return std::string(buf.data());
}

// help and version are not listed: help is handled before this check, and version only as the sole
// argument in Run, so "--json version" is rejected as an unknown command.
bool isCommand(std::string_view c) {
  for (std::string_view known : {"init", "join", "session", "me", "rename", "networks", "connect",
                                 "disconnect", "leave", "discover", "report", "peers"}) {
    if (c == known) {
      return true;
    }
  }
  return false;
}

// How many positional arguments each command takes, and what they are called.
std::string_view positionalName(std::string_view command) {
  if (command == "rename") {
    return "NAME";
  }
  if (command == "connect" || command == "disconnect" || command == "leave" || command == "peers") {
    return "NETWORK_ID";
  }
  // An empty name means the command takes no positional argument; each named one takes exactly
  // one.
  return "";
}

Status parseCommand(Invocation& inv, std::vector<std::string> args) {
  const std::string& step = inv.Command;
  flags::FlagSet set("corvanlink-device " + step);
  // Only the current command's flags are registered; the other pointers stay null and are
  // dereferenced only under the same step test below.
  std::string* network = nullptr;
  std::string* secret_file = nullptr;
  std::string* name = nullptr;
  bool* no_local = nullptr;
  int64_t* port = nullptr;
  bool* watch = nullptr;
  std::string* interval = nullptr;
  if (step == "join") {
    network = set.String("network", "", "name of the network to join");
    secret_file = set.String("secret-file", "", "file holding the network's join secret");
    name = set.String("name", "", "display name of this device (default: the host name)");
  } else if (step == "report") {
    no_local = set.Bool("no-local", false, "report no private endpoint of the interfaces");
    port = set.Int64("port", kDefaultPort, "UDP port of the private endpoints");
  } else if (step == "peers") {
    watch = set.Bool("watch", false, "keep polling and print changes");
    interval = set.String("interval", kDefaultInterval.String(), "time between polls");
  }
  // A network identifier may begin with "-"; it is never a flag.
  std::vector<std::string> identifiers;
  // A flag parser would treat an identifier beginning with '-' as an unknown flag, so such
  // arguments that pass LooksLikeNetworkID are taken out first and put back at the front of the
  // positional list after parsing; giving two reports the second as unexpected.
  if (positionalName(step) == "NETWORK_ID") {
    std::erase_if(args, [&](const std::string& a) {
      bool id = a.starts_with('-') && LooksLikeNetworkID(a);
      if (id) {
        identifiers.push_back(a);
      }
      return id;
    });
  }
  auto positional = parseInterleaved(step, set, args);
  if (!positional.ok()) {
    return positional.error();
  }
  positional->insert(positional->begin(), identifiers.begin(), identifiers.end());
  std::string_view wanted = positionalName(step);
  // A command with no positional name rejects the first extra argument; one with a name needs
  // exactly one and, when given more, reports the second.
  if (wanted.empty() && !positional->empty()) {
    return usage(step, "unexpected argument " + positional->front());
  }
  if (!wanted.empty() && positional->size() != 1) {
    return usage(step, positional->empty() ? std::string(wanted) + " is required"
                                           : "unexpected argument " + (*positional)[1]);
  }
  if (step == "rename") {
    inv.Name = positional->front();
  } else if (!wanted.empty()) {
    inv.NetworkID = positional->front();
  }
  if (step == "join") {
    if (network->empty()) {
      return usage(step, "--network is required");
    }
    if (secret_file->empty()) {
      return usage(step, "--secret-file is required");
    }
    inv.Network = *network;
    inv.SecretFile = *secret_file;
    inv.Name = name->empty() ? hostName() : *name;
  } else if (step == "report") {
    // The port is read as int64 so out-of-range values are refused before the narrowing cast,
    // where 70000 would otherwise become 4464.
    if (*port < 1 || *port > 65535) {
      return usage(step, "--port must be 1 to 65535");
    }
    inv.NoLocal = *no_local;
    inv.Port = static_cast<uint16_t>(*port);
  } else if (step == "peers") {
    auto d = ParseDuration(*interval);
    if (!d.ok()) {
      return usage(step, "--interval: " + d.error().message());
    }
    // Polling more often than once a second is refused, so "500ms" fails here even though it
    // parses.
    if (*d < Duration::Seconds(1)) {
      return usage(step, "--interval must be at least 1s");
    }
    inv.Watch = *watch;
    inv.Interval = *d;
  }
  return OkStatus();
}

}  // namespace

// 43 unpadded base64url characters carry 32 bytes; the string must also decode, so the right
// length alone is not enough.
bool LooksLikeNetworkID(std::string_view s) {
  return s.size() == 43 && base64url::DecodeCanonical(s).has_value();
}

std::string UsageText() {
  return R"(Usage: corvanlink-device [global flags] <command> [command flags] [arguments]

Global flags:
  --state DIR       state directory (default: $CORVANLINK_DEVICE_STATE, else ./.corvanlink-device)
  --server URL      API base URL (default: $CORVANLINK_DEVICE_SERVER, else http://127.0.0.1:2053)
  --ca-file PATH    PEM CA bundle to trust for the server's certificate
                    (default: $CORVANLINK_DEVICE_CA_FILE, else the system's)
  --edge HOST:PORT  edge UDP address (default: $CORVANLINK_DEVICE_EDGE, else 127.0.0.1:3478)
  --json            machine-readable output

Commands:
  init                                    make and store the device key
  join --network NAME --secret-file PATH [--name DISPLAY]
                                          join a network with its join secret file
  session                                 open a session
  me                                      show this device as the server knows it
  rename NAME                             change this device's display name
  networks                                list memberships, tickets verified
  connect NETWORK_ID | disconnect NETWORK_ID | leave NETWORK_ID
  discover                                ask the edge for the observed endpoint
  report [--no-local] [--port N]          report private and observed endpoints
  peers NETWORK_ID [--watch] [--interval 15s]
                                          list peers, or poll and print changes
  version                                 print the version line (the only argument)
)";
}

Result<Invocation> ParseCommandLine(const std::vector<std::string>& args, const Getenv& getenv) {
  // An empty environment variable counts as unset, so the built-in default applies.
  auto fromEnv = [&](std::string_view key, std::string_view def) {
    std::optional<std::string> v = getenv(key);
    return v && !v->empty() ? *v : std::string(def);
  };
  flags::FlagSet global("corvanlink-device");
  // Environment values become the flag defaults, so a flag on the command line wins over the
  // environment, which wins over the built-in default.
  std::string* state =
      global.String("state", fromEnv("CORVANLINK_DEVICE_STATE", kDefaultStateDir), "");
  std::string* server =
      global.String("server", fromEnv("CORVANLINK_DEVICE_SERVER", kDefaultServer), "");
  std::string* ca_file = global.String("ca-file", fromEnv("CORVANLINK_DEVICE_CA_FILE", ""), "");
  std::string* edge = global.String("edge", fromEnv("CORVANLINK_DEVICE_EDGE", kDefaultEdge), "");
  bool* json = global.Bool("json", false, "");
  Invocation inv;
  if (auto st = global.Parse(args); !st.ok()) {
    // Asking for help among the global flags yields a help Invocation rather than an error.
    if (errors::Is(st.error(), flags::ErrHelp)) {
      inv.Command = "help";
      return inv;
    }
    return usage("usage", st.error().message());
  }
  inv.Global = {
      .StateDir = *state, .Server = *server, .CAFile = *ca_file, .Edge = *edge, .JSON = *json};
  while (inv.Global.Server.ends_with('/')) {
    inv.Global.Server.pop_back();
  }
  if (!inv.Global.Server.starts_with("http://") && !inv.Global.Server.starts_with("https://")) {
    return usage("usage", "--server must be an http:// or https:// URL");
  }
  // Request paths are appended to the base URL but signed on their own, so a path, query or
  // fragment in it would have every request refused with a bare 404.
  std::string_view base = inv.Global.Server;
  // find cannot miss here because the scheme check just passed; everything after "://" must be
  // host and port only.
  if (base.substr(base.find("://") + 3).find_first_of("/?#") != std::string_view::npos) {
    return usage("usage", "--server must not have a path, query or fragment");
  }
  if (inv.Global.StateDir.empty()) {
    return usage("usage", "--state must not be empty");
  }
  const std::vector<std::string>& rest = global.Args();
  if (rest.empty()) {
    return usage("usage", "a command is required");
  }
  inv.Command = rest.front();
  // help returns before the command check, and anything after it is ignored.
  if (inv.Command == "help") {
    return inv;
  }
  if (!isCommand(inv.Command)) {
    return usage("usage", "unknown command " + inv.Command);
  }
  if (auto st = parseCommand(inv, std::vector<std::string>(rest.begin() + 1, rest.end()));
      !st.ok()) {
    return st.error();
  }
  return inv;
}

int Run(const std::vector<std::string>& args, const Getenv& getenv, std::ostream& out,
        std::ostream& err, const std::atomic<bool>* stop) {
  // As the server's: exactly one argument, and nothing read from the environment.
  if (args.size() == 1 && args[0] == "version") {
    // This check comes before ParseCommandLine, so version needs no valid server or state
    // directory and reads no environment; next to any other argument it falls through to the
    // unknown-command error.
    out << version::String() << "\n";
    return 0;
  }
  auto inv = ParseCommandLine(args, getenv);
  if (!inv.ok()) {
    err << "corvanlink-device: " << inv.error().message() << "\n";
    // The usage text is added only for an empty command line; other mistakes print just the
    // message.
    if (args.empty()) {
      err << UsageText();
    }
    return 2;
  }
  if (inv->Command == "help") {
    out << UsageText();
    return 0;
  }
  Status st = RunCommand(*inv, out, stop);
  // Output is flushed before the error goes to err, so whatever the command printed comes first.
  out.flush();
  if (!st.ok()) {
    err << "corvanlink-device: " << st.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace corvanlink::device
