#pragma once

// The entry of "corvanlink-server admin ...": environment file, store settings, help without a
// store, the store commands, then one command on the opened store.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace corvanlink::server {

inline constexpr std::string_view kDefaultEnvFile = "/etc/corvanlink/corvanlink.env";

struct AdminArgs {
  std::string env_file;  // empty: no environment file
  std::vector<std::string> rest;
};

// Takes "--env <path>" out of args, wherever it stands (the last one wins). Without it the
// file is CORVANLINK_ENV_FILE, else default_env_file when that exists, else none.
Result<AdminArgs> parseAdminArgs(const std::vector<std::string>& args,
                                 std::string_view default_env_file = kDefaultEnvFile);

// Runs the admin command line on the arguments after "admin" and returns the exit status, with
// the process's standard output and error.
int runAdmin(const std::vector<std::string>& args);
int runAdmin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             std::string_view default_env_file = kDefaultEnvFile);

}  // namespace corvanlink::server
