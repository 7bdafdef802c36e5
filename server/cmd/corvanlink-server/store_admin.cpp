#include "server/cmd/corvanlink-server/store_admin.h"

#include <cerrno>
#include <optional>
#include <ostream>

#include "platform/flags.h"
#include "platform/strings.h"
#include "server/internal/admincli/admincli.h"
#include "server/internal/filestore/filestore.h"
#include "server/internal/sqlitestore/restore_check.h"
#include "server/internal/sqlitestore/sqlitestore.h"

namespace corvanlink::server {
namespace {

constexpr uint32_t kFilePermissions = 0600;
constexpr uint32_t kDirPermissions = 0700;
constexpr size_t kCopyBufferBytes = size_t{64} * 1024;

const Error ErrBackupExists = NewError("backup output already exists");
const Error ErrStoreInUse =
    NewError("sqlite store is open in another process; stop the server before restoring");

// Where a restore keeps the store it replaces, beside it.
constexpr std::string_view kPreRestoreSuffix = ".pre-restore";
// The engine's log and its index beside a database file.
constexpr std::string_view kLogSuffix = "-wal";
constexpr std::string_view kLogIndexSuffix = "-shm";

// Parses a subcommand's flags; unlike the other admin commands, the parser's own message and
// the flag listing go to err, so that "-h" shows what the subcommand takes.
Status parseStoreFlags(flags::FlagSet& fs, const std::vector<std::string>& args,
                       std::ostream& err) {
  std::string messages;
  fs.SetOutput(&messages);
  Status st = fs.Parse(args);
  err << messages;
  return st;
}

Status runBackup(const std::vector<std::string>& args, std::string_view backend,
                 std::string_view store_path, std::ostream& out, std::ostream& err) {
  flags::FlagSet fs("store backup");
  std::string* out_path = fs.String("out", "", "backup output path");
  if (auto st = parseStoreFlags(fs, args, err); !st.ok()) {
    return st;
  }
  if (auto st = backupStore(backend, store_path, *out_path); !st.ok()) {
    return st;
  }
  out << "backup store=" << store_path << " out=" << *out_path << "\n";
  return OkStatus();
}

Status runRestore(const std::vector<std::string>& args, std::string_view backend,
                  std::string_view store_path, std::ostream& out, std::ostream& err) {
  flags::FlagSet fs("store restore");
  std::string* in_path = fs.String("in", "", "backup input path");
  bool* yes = fs.Bool("yes", false, "confirm destructive restore");
  if (auto st = parseStoreFlags(fs, args, err); !st.ok()) {
    return st;
  }
  if (!*yes) {
    return NewError("refusing to restore store without -yes");
  }
  auto kept = restoreStore(backend, store_path, *in_path);
  if (!kept.ok()) {
    return kept.error();
  }
  out << "restored store=" << store_path << " in=" << *in_path;
  if (!kept->empty()) {
    out << " previous=" << *kept;
  }
  out << "\n";
  return OkStatus();
}

// Removes path; one that is not there is fine.
Status removeIfPresent(files::FileSystem& fs, const std::string& path) {
  Status st = fs.Remove(path);
  if (!st.ok() && !errors::IsErrno(st.error(), ENOENT)) {
    return st;
  }
  return OkStatus();
}

Result<bool> exists(files::FileSystem& fs, const std::string& path) {
  auto info = fs.Lstat(path);
  if (info.ok()) {
    return true;
  }
  if (errors::IsErrno(info.error(), ENOENT)) {
    return false;
  }
  return info.error();
}

// Refuses a file that the store of the backend would not open, or would open damaged.
Status checkRestoreInput(bool sqlite, const std::string& path) {
  Status st = OkStatus();
  if (sqlite) {
    st = sqlitestore::CheckStoreFile(path);
  } else if (auto opened = filestore::Store::Open(path); !opened.ok()) {
    st = opened.error();
  }
  if (!st.ok()) {
    return WrapError("restore input is not a valid " + std::string(sqlite ? "sqlite" : "json") +
                         " store: " + st.error().message(),
                     st.error());
  }
  return OkStatus();
}

// Gives the store's file a second name, <store>.pre-restore, replacing an older one, so that a
// wrong restore can be undone; returns that name, or nothing when there is no store yet.
Result<std::string> keepPrevious(bool sqlite, const std::string& store, files::FileSystem& fs) {
  auto present = exists(fs, store);
  if (!present.ok()) {
    return present.error();
  }
  if (!*present) {
    return std::string();
  }
  const std::string kept = store + std::string(kPreRestoreSuffix);
  const std::string log = store + std::string(kLogSuffix);
  const std::string kept_log = kept + std::string(kLogSuffix);
  // An older kept database's log would be read into the one kept now.
  std::vector<std::string> older = {kept};
  if (sqlite) {
    older.insert(older.begin(), {kept_log, kept + std::string(kLogIndexSuffix)});
  }
  for (const std::string& old : older) {
    if (auto st = removeIfPresent(fs, old); !st.ok()) {
      return st.error();
    }
  }
  if (auto st = files::LinkNew(fs, store, kept); !st.ok()) {
    return st.error();
  }
  auto logged = sqlite ? exists(fs, log) : Result<bool>(false);
  if (!logged.ok()) {
    return logged.error();
  }
  if (*logged) {
    // A server that crashed left its last commits in the log. The log gets a second name too,
    // the one the engine reads it from beside the kept file, so that whatever the engine does
    // below, nothing of it is lost. Folding it into the file (which the kept name shares) makes
    // the kept file whole on its own; a damaged store (a likely reason to restore) may refuse.
    if (auto st = files::LinkNew(fs, log, kept_log); !st.ok()) {
      return st.error();
    }
    Status folded = sqlitestore::FoldLog(store);
    auto info = fs.Lstat(kept_log);
    if (folded.ok() && info.ok() && info->Size == 0) {
      (void)fs.Remove(kept_log);  // emptied by the fold; harmless if it stays
    }
  }
  files::SyncDirAfterMove(fs, files::Dir(store));
  return kept;
}

// Puts the validated copy at tmp in place of the store, keeping the store it replaces.
Result<std::string> installRestored(bool sqlite, const std::string& store, const std::string& tmp,
                                    files::FileSystem& fs) {
  if (auto st = checkRestoreInput(sqlite, tmp); !st.ok()) {
    return st.error();
  }
  // The JSON store's own lock decides whether it is in use; that check belongs to it.
  if (sqlite) {
    auto open = sqlitestore::OpenElsewhere(store);
    if (!open.ok()) {
      return open.error();
    }
    if (*open) {
      return ErrStoreInUse;
    }
  }
  auto kept = keepPrevious(sqlite, store, fs);
  if (!kept.ok()) {
    return kept.error();
  }
  if (sqlite) {
    // Gone before the new file arrives: the engine would replay a log left beside it into the
    // restored database. Should a crash come between, the store is the old file without its log,
    // which the kept copy holds.
    for (std::string_view suffix : {kLogIndexSuffix, kLogSuffix}) {
      if (auto st = removeIfPresent(fs, store + std::string(suffix)); !st.ok()) {
        return st.error();
      }
    }
  }
  if (auto st = fs.Rename(tmp, store); !st.ok()) {
    return st.error();
  }
  files::SyncDirAfterMove(fs, files::Dir(store));
  return kept;
}

// Writes everything src still holds to dst.
Status copyContent(const files::File& src, const files::File& dst) {
  std::vector<uint8_t> buf(kCopyBufferBytes);
  for (;;) {
    auto n = src.ReadFull(buf);
    if (!n.ok()) {
      return n.error();
    }
    if (*n == 0) {
      return OkStatus();
    }
    if (auto st = dst.WriteAll(std::span(buf).first(*n)); !st.ok()) {
      return st;
    }
  }
}

}  // namespace

void writeStoreUsage(std::ostream& out) {
  out << "Usage: corvanlink-server admin store <command>\n"
      << "\n"
      << "Commands:\n"
      << "  backup -out <path>\n"
      << "  restore -in <path> -yes\n";
}

int runStoreAdmin(const std::vector<std::string>& args, std::string_view backend,
                  std::string_view store_path, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    writeStoreUsage(out);
    return 0;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  Status st = OkStatus();
  if (args[0] == "backup") {
    st = runBackup(rest, backend, store_path, out, err);
  } else if (args[0] == "restore") {
    st = runRestore(rest, backend, store_path, out, err);
  } else {
    st = NewError("unknown store subcommand " + strings::Quote(args[0]));
  }
  return admincli::exitStatus(st, out, err);
}

Status backupStore(std::string_view backend, std::string_view store_path,
                   std::string_view out_path) {
  const std::string store(strings::TrimSpace(store_path));
  const std::string output(strings::TrimSpace(out_path));
  if (store.empty()) {
    return NewError("store path is required");
  }
  if (output.empty()) {
    return NewError("-out is required");
  }
  files::FileSystem& fs = files::Default();
  if (auto st = fs.MkdirAll(files::Dir(output), kDirPermissions); !st.ok()) {
    return st;
  }
  if (auto info = fs.Lstat(output); info.ok()) {
    return ErrBackupExists;
  } else if (!errors::IsErrno(info.error(), ENOENT)) {
    return info.error();
  }
  if (backend == "sqlite") {
    return sqlitestore::Backup(store, output);
  }
  // Linked, not renamed, into place: a file that appears at the output path after the check
  // above is refused too, never overwritten, as the SQLite backup does.
  Status st = copyFile(store, output, kFilePermissions, CopyMode::kNoReplace);
  if (!st.ok() && errors::IsErrno(st.error(), EEXIST)) {
    return ErrBackupExists;
  }
  return st;
}

Result<std::string> restoreStore(std::string_view backend, std::string_view store_path,
                                 std::string_view in_path) {
  const std::string store(strings::TrimSpace(store_path));
  const std::string input(strings::TrimSpace(in_path));
  if (store.empty()) {
    return NewError("store path is required");
  }
  if (input.empty()) {
    return NewError("-in is required");
  }
  files::FileSystem& fs = files::Default();
  if (auto st = fs.MkdirAll(files::Dir(store), kDirPermissions); !st.ok()) {
    return st.error();
  }
  // Held until the copy is in place: the file is not replaced under a running server, nor while
  // an admin command saves it.
  std::optional<filestore::RestoreLock> json_lock;
  if (backend != "sqlite") {
    auto locked = filestore::LockForRestore(Context(), store);
    if (!locked.ok()) {
      return locked.error();
    }
    json_lock.emplace(std::move(*locked));
  }
  // The restored store keeps the owner, group and mode of the one it replaces: a restore run as
  // root must not leave the service's user a store it cannot open.
  uint32_t perm = kFilePermissions;
  std::optional<FileOwner> owner;
  if (auto current = fs.Stat(store); current.ok()) {
    perm = current->Permissions();
    owner = FileOwner{current->Uid, current->Gid};
  } else if (!errors::IsErrno(current.error(), ENOENT)) {
    return current.error();
  }
  // The input is read once, into the store's directory, and what is checked is what goes in
  // place: the input may be a pipe, or change while the restore runs.
  auto tmp = copyToTemp(input, files::Dir(store), perm, fs, owner);
  if (!tmp.ok()) {
    return tmp.error();
  }
  auto kept = installRestored(backend == "sqlite", store, *tmp, fs);
  if (!kept.ok()) {
    (void)fs.Remove(*tmp);  // best effort; the refusal is what counts
  }
  return kept;
}

Result<std::string> copyToTemp(const std::string& src, const std::string& dir, uint32_t perm,
                               files::FileSystem& fs, std::optional<FileOwner> owner) {
  // A restore may read a command's output through a pipe: its writer is waited for, not taken
  // for an empty file.
  auto source = fs.OpenReadBlocking(src);
  if (!source.ok()) {
    return source.error();
  }
  auto tmp = fs.CreateTemp(dir, ".corvanlink-copy-*");
  if (!tmp.ok()) {
    return tmp.error();
  }
  const std::string tmp_path = tmp->path();
  Status st = copyContent(*source, *tmp);
  if (st.ok() && owner) {
    st = tmp->Chown(owner->Uid, owner->Gid);
  }
  // After the owner: a change of owner clears the set-id bits.
  if (st.ok()) {
    st = tmp->Chmod(perm);
  }
  if (st.ok()) {
    st = tmp->Sync();
  }
  if (st.ok()) {
    st = tmp->Close();
  }
  if (!st.ok()) {
    (void)fs.Remove(tmp_path);  // best effort; the copy's own error is what counts
    return st.error();
  }
  return tmp_path;
}

Status copyFile(const std::string& src, const std::string& dst, uint32_t perm, CopyMode mode,
                files::FileSystem& fs) {
  const std::string dir = files::Dir(dst);
  auto tmp = copyToTemp(src, dir, perm, fs);
  if (!tmp.ok()) {
    return tmp.error();
  }
  Status st = mode == CopyMode::kReplace ? fs.Rename(*tmp, dst) : files::LinkNew(fs, *tmp, dst);
  if (!st.ok() || mode == CopyMode::kNoReplace) {
    (void)fs.Remove(*tmp);  // best effort; the copy's own outcome is what counts
  }
  if (st.ok()) {
    files::SyncDirAfterMove(fs, dir);
  }
  return st;
}

}  // namespace corvanlink::server
