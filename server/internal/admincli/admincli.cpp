/*
 * Dispatches one admin invocation to a command group and turns the group's Status into an exit
 * code. Run handles an empty argument list and the help words itself. It routes "networks",
 * "members" and "devices" to their group functions with the group word removed, and turns any
 * other word into an unknown-command error. exitStatus flushes standard output before writeError
 * adds the single "error: " line and returns 1. writeUsage takes its numeric ranges from the
 * control policy constants, so the usage stays in step with them.
 */
#include "server/internal/admincli/admincli.h"

#include <ostream>

#include "platform/strings.h"
#include "server/internal/admincli/commands.h"
#include "server/internal/control/network_policy.h"
#include "server/internal/control/virtual_ipv4.h"

namespace corvanlink::admincli {

void writeUsage(std::ostream& out) {
  out << "Usage: corvanlink-server admin [--env /etc/corvanlink/corvanlink.env] <command>\n"
      << "\n"
      << "Commands:\n"
      << "  networks list\n"
      << "  networks show -network <name-or-id>\n"
      << "  networks create -name <name> -join-secret-file <path> [-virtual-ipv4-cidr <cidr>] "
         "[-member-limit <count>]\n"
      << "  networks rename -network <name-or-id> -name <new-name>\n"
      << "  networks rotate-secret -network <name-or-id> -join-secret-file <path>\n"
      << "  networks broadcast -network <name-or-id> -mode filtered|all\n"
      << "  networks underlay -network <name-or-id> -mode ipv4-only|dual-stack|ipv6-only\n"
      << "  networks endpoint-ttl -network <name-or-id> -seconds "
      << control::kMinEndpointTTLSeconds << "-" << control::kMaxEndpointTTLSeconds << "\n"
      << "  networks member-limit -network <name-or-id> -limit 1-"
      << control::kMaxNetworkMemberLimit << "\n"
      << "  networks delete -network <name-or-id> -yes\n"
      << "  store backup -out <path>\n"
      << "  store restore -in <path> -yes\n"
      << "  members list -network <name-or-id>\n"
      << "  members endpoints -network <name-or-id>\n"
      << "  members remove -network <name-or-id> -device <device-id>\n"
      << "  devices list\n"
      << "  devices blocked\n"
      << "  devices show -device <device-id>\n"
      << "  devices rename -device <device-id> -name <new-name>\n"
      << "  devices endpoints -device <device-id>\n"
      << "  devices block -device <device-id> -yes\n"
      << "  devices unblock -device <device-id> -yes\n";
}

int Run(const Context& ctx, control::Store& store, const std::vector<std::string>& args,
        std::ostream& out, std::ostream& err, const Clock& clock, std::string_view default_cidr) {
  // No command at all is a misuse: the usage goes to err and the status is 2, apart from a failed
  // command's 1.
  if (args.empty()) {
    writeUsage(err);
    return 2;
  }
  const std::string& command = args[0];
  // Help words count only in the first place, and whatever follows them is ignored, so "--help
  // networks" still prints usage with status 0.
  if (command == "-h" || command == "help" || command == "--help") {
    writeUsage(out);
    return 0;
  }
  // rest drops the group word, so each group sees its subcommand as args[0].
  const Args rest(args.begin() + 1, args.end());
  Status st = OkStatus();
  if (command == "networks") {
    // Only the networks group takes the range, for networks created without -virtual-ipv4-cidr.
    std::string_view cidr = default_cidr.empty() ? control::kDefaultVirtualIPv4CIDR : default_cidr;
    st = runNetworks(ctx, store, rest, out, clock, cidr);
  } else if (command == "members") {
    st = runMembers(ctx, store, rest, out);
  } else if (command == "devices") {
    st = runDevices(ctx, store, rest, out, clock);
  } else {
    // Quote escapes the word, so a command containing quotes or a newline still yields one error
    // line.
    st = NewError("unknown admin command " + strings::Quote(command));
  }
  return exitStatus(st, out, err);
}

int writeError(std::ostream& err, const Error& e, std::string_view prefix) {
  err << "error: " << prefix << e.message() << "\n";
  // Flushing here writes the error line out at once, whatever err buffers.
  err.flush();
  return 1;
}

int exitStatus(const Status& st, std::ostream& out, std::ostream& err) {
  // Lines the command already printed are flushed before any error line is written.
  out.flush();
  return st.ok() ? 0 : writeError(err, st.error());
}

}  // namespace corvanlink::admincli
