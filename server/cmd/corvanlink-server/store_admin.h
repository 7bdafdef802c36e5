#pragma once

// "corvanlink-server admin store ...": backup and restore of the configured store's file,
// without opening it as a store.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/result.h"

namespace corvanlink::server {

// Runs a store subcommand (args follow the word "store") and returns the exit status.
int runStoreAdmin(const std::vector<std::string>& args, std::string_view backend,
                  std::string_view store_path, std::ostream& out, std::ostream& err);

void writeStoreUsage(std::ostream& out);

// Copies the store to out_path, which must not exist yet: through the database engine for
// SQLite, as a file copy for the JSON store.
Status backupStore(std::string_view backend, std::string_view store_path,
                   std::string_view out_path);

// Replaces the store's file with a copy of in_path once the copy has proved to be a store of the
// backend. The replaced file stays beside the store as <store>.pre-restore, whose path is
// returned (empty when there was no store). For SQLite a store that another process has open is
// refused, and the store's -wal and -shm files are gone before the copy takes its place, so that
// none of the old database is replayed into the restored one.
Result<std::string> restoreStore(std::string_view backend, std::string_view store_path,
                                 std::string_view in_path);

enum class CopyMode {
  kReplace,    // rename over an existing destination
  kNoReplace,  // link into place: fails with EEXIST and never touches an existing destination
};

// Who owns a file: user and group.
struct FileOwner {
  uint32_t Uid = 0;
  uint32_t Gid = 0;
};

// Copies src into a new temporary file in dir, with permissions perm (and owner, when given), on
// stable storage and closed, and returns its path; nothing is left behind on failure.
Result<std::string> copyToTemp(const std::string& src, const std::string& dir, uint32_t perm,
                               files::FileSystem& fs = files::Default(),
                               std::optional<FileOwner> owner = std::nullopt);

// Copies src to dst through a temporary file in dst's directory, so that dst is either as it was
// or the complete copy with permissions perm, and the directory entry is on stable storage
// before the call returns.
Status copyFile(const std::string& src, const std::string& dst, uint32_t perm,
                CopyMode mode = CopyMode::kReplace, files::FileSystem& fs = files::Default());

}  // namespace corvanlink::server
