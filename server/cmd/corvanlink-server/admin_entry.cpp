/*
 * Chooses the environment file and runs one admin command. parseAdminArgs takes the trimmed
 * CORVANLINK_ENV_FILE, else the default file if it exists, and lets any --env override both.
 * runAdmin shows usage on an empty in-memory store before reading any configuration. It then loads
 * the environment file and the store settings, and passes "store" to runStoreAdmin without opening
 * the store. Any other command opens the store, runs once on it and closes it. Each error is
 * written with a prefix naming the stage that failed.
 */
#include "server/cmd/corvanlink-server/admin_entry.h"

#include <cstdlib>
#include <iostream>

#include "platform/context.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "server/cmd/corvanlink-server/open_store.h"
#include "server/cmd/corvanlink-server/store_admin.h"
#include "server/internal/admincli/admincli.h"
#include "server/internal/config/config.h"
#include "server/internal/config/env_file.h"
#include "server/internal/control/memory_store.h"

namespace corvanlink::server {
namespace {

bool isHelpWord(std::string_view word) {
  return word == "help" || word == "-h" || word == "--help";
}

}  // namespace

Result<AdminArgs> parseAdminArgs(const std::vector<std::string>& args,
                                 std::string_view default_env_file) {
  AdminArgs parsed;
  const char* from_env = std::getenv("CORVANLINK_ENV_FILE");
  // A variable holding only spaces trims to empty and so falls through to the default file, just
  // like an unset one.
  std::string_view configured = strings::TrimSpace(from_env == nullptr ? "" : from_env);
  if (!configured.empty()) {
    parsed.env_file = std::string(configured);
  } else if (!default_env_file.empty() &&
             files::Default().Stat(std::string(default_env_file)).ok()) {
    parsed.env_file = std::string(default_env_file);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--env") {
      parsed.rest.push_back(args[i]);
      continue;
    }
    if (i + 1 == args.size()) {
      return NewError("--env requires a path");
    }
    // The pre-increment consumes the path so it is not also pushed onto rest; a later --env
    // overwrites an earlier one and the variable's value.
    parsed.env_file = args[++i];
  }
  return parsed;
}

int runAdmin(const std::vector<std::string>& args) {
  return runAdmin(args, std::cout, std::cerr, kDefaultEnvFile);
}

int runAdmin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             std::string_view default_env_file) {
  auto parsed = parseAdminArgs(args, default_env_file);
  if (!parsed.ok()) {
    return admincli::writeError(err, parsed.error());
  }
  const std::vector<std::string>& rest = parsed->rest;
  // Usage needs no environment and no store, so help works on a host not yet set up.
  if (rest.empty() || isHelpWord(rest[0])) {
    control::MemoryStore empty;
    return admincli::Run(Context(), empty, rest, out, err, Clock(), "");
  }
  if (!parsed->env_file.empty()) {
    if (auto st = config::LoadEnvFile(parsed->env_file); !st.ok()) {
      return admincli::writeError(err, st.error(), "loading env file failed: ");
    }
  }
  auto settings = config::LoadStoreFromEnv();
  if (!settings.ok()) {
    return admincli::writeError(err, settings.error(), "store configuration failed: ");
  }
  if (rest[0] == "store") {
    // Backup and restore work on the store's file and never open it.
    return runStoreAdmin({rest.begin() + 1, rest.end()}, settings->StoreBackend,
                         settings->StorePath, out, err);
  }
  auto opened = openStore(settings->StoreBackend, settings->StorePath);
  if (!opened.ok()) {
    return admincli::writeError(err, opened.error(), "store open failed: ");
  }
  // The configured default IPv4 range is passed here, whereas the usage path above passes an empty
  // one.
  int code = admincli::Run(Context(), *opened->store, rest, out, err, Clock(),
                           settings->DefaultVirtualIPv4CIDR);
  // Every change is already committed or saved; a failed close loses nothing.
  (void)opened->close();
  return code;
}

}  // namespace corvanlink::server
