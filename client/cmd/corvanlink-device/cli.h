#pragma once

// The corvanlink-device command line: global flags, then a command with its own flags and
// arguments. Parsing is separate from running so that it is tested without a server.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/duration.h"
#include "platform/result.h"

namespace corvanlink::device {

// A usage error: the command exits 2. Its text names the step, as every error does.
inline const Error ErrUsage = NewError("usage");

inline constexpr std::string_view kDefaultStateDir = ".corvanlink-device";
inline constexpr std::string_view kDefaultServer = "http://127.0.0.1:2053";
inline constexpr std::string_view kDefaultEdge = "127.0.0.1:3478";
inline constexpr int64_t kDefaultPort = 51820;
inline constexpr Duration kDefaultInterval = Duration::Seconds(15);

struct GlobalOptions {
  std::string StateDir;
  std::string Server;  // without a trailing "/"
  std::string CAFile;
  std::string Edge;
  bool JSON = false;
};

struct Invocation {
  GlobalOptions Global;
  // One of init, join, session, me, rename, networks, connect, disconnect, leave, discover,
  // report, peers; or help.
  std::string Command;
  std::string Network;     // join --network
  std::string SecretFile;  // join --secret-file
  std::string Name;        // join --name, rename NAME
  std::string NetworkID;   // connect, disconnect, leave, peers
  bool NoLocal = false;    // report
  uint16_t Port = kDefaultPort;
  bool Watch = false;  // peers
  Duration Interval = kDefaultInterval;
};

// Reads an environment variable; nothing when unset.
using Getenv = std::function<std::optional<std::string>(std::string_view)>;

// Parses the arguments after the program name. Errors wrap ErrUsage.
Result<Invocation> ParseCommandLine(const std::vector<std::string>& args, const Getenv& getenv);

// A network identifier: base64url of 32 bytes (43 characters), which may begin with "-".
bool LooksLikeNetworkID(std::string_view s);

// The usage text printed by help and after a missing command.
std::string UsageText();

// Parses and runs; writes results to out and the one error line to err. Returns the exit
// status: 0, 1 for a failure, 2 for a usage error. stop, when set, ends a peers --watch.
int Run(const std::vector<std::string>& args, const Getenv& getenv, std::ostream& out,
        std::ostream& err, const std::atomic<bool>* stop = nullptr);

}  // namespace corvanlink::device
