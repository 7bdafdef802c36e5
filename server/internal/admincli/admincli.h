#pragma once

// The administration command line's network, member and device commands, run directly on a
// store. Every output line is a fixed word followed by key=value pairs, because operators'
// scripts parse them.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"
#include "platform/time.h"
#include "server/internal/control/store.h"

namespace corvanlink::admincli {

// Runs one command; args begin with the command word ("networks", "members", "devices").
// Returns the exit status: 0 on success and for help (usage on out), 1 after one "error: " line
// on err, 2 when args is empty (usage on err). An empty clock means the system clock; an empty
// default_cidr means 10.253.0.0/16, the range of networks created without -virtual-ipv4-cidr.
int Run(const Context& ctx, control::Store& store, const std::vector<std::string>& args,
        std::ostream& out, std::ostream& err, const Clock& clock, std::string_view default_cidr);

// The usage text of the whole admin command line, store commands included.
void writeUsage(std::ostream& out);

// Writes the one error line "error: <prefix><text>" to err; returns the exit status 1.
int writeError(std::ostream& err, const Error& e, std::string_view prefix = "");

// The exit status of a command that ended with st, after its output and any error line.
int exitStatus(const Status& st, std::ostream& out, std::ostream& err);

}  // namespace corvanlink::admincli
